/*
 * Tests the SQLite provider from the conversion of single values up to commands, record sets,
 * metadata, bulk loading and closing. The first tests need no open database and use the type
 * helper of an unconnected link. The later ones open a connection, in memory or on a temporary
 * file, run SQL through the provider and often check the outcome with Raw, which asks SQLite
 * directly on the same handle and so does not depend on the provider's own reading. Options are
 * set in setup callbacks, because they must be in place before Connect, or before the statement is
 * described and opened. Several record set tests read the same rows in two ways and require equal
 * results.
 */
#include "sqlite/LiteClassesVirtual.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteErrorVirtual.h"

namespace travo {
namespace {

// The link is constructed from the table, so api must stay declared before link: members are
// initialised in the order of their declaration. Nothing is loaded or connected, which shows that
// these conversions work without an engine.
class LiteTypesTest : public ::testing::Test {
 protected:
  LiteTypesTest() : link(api) {}
  TSQLite3API api;
  TSQLiteHandleConnection link;
  TSQLiteTypes& types() { return link.GetTypes(); }
};

// Storage as text and the date-time flag do not always go together: dkTimeStampOffset is stored as
// text with the flag off, unlike the other date and time kinds in the table.
TEST_F(LiteTypesTest, StorageClassOfEachKind) {
  struct Case {
    TDataKind kind;
    int storageClass;
    bool isDateTime;
  } cases[] = {
      {dkTinyInt, scInteger, false},   {dkSmallInt, scInteger, false},
      {dkInteger, scInteger, false},   {dkBigInt, scInteger, false},
      {dkByte, scInteger, false},      {dkWord, scInteger, false},
      {dkLongWord, scInteger, false},  {dkBoolean, scInteger, false},
      {dkReal, scFloat, false},        {dkFloat, scFloat, false},
      {dkExtended, scFloat, false},    {dkMoney, scFloat, false},
      {dkBCD, scFloat, false},         {dkFMTBCD, scFloat, false},
      {dkDate, scText, true},          {dkTime, scText, true},
      {dkDateTime, scText, true},      {dkTimeStamp, scText, true},
      {dkTimeStampOffset, scText, false},
      {dkUBigInt, scText, false},  // beyond SQLite's 64-bit signed integers
      {dkBytes, scBlob, false},        {dkVarBytes, scBlob, false},
      {dkBlob, scBlob, false},         {dkVarChar, scText, false},
      {dkWText, scText, false},        {dkUnknown, scText, false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected answer, so a call that leaves its output
    // argument alone fails the check.
    bool isDateTime = !c.isDateTime;
    EXPECT_EQ(types().GetStorageClass(c.kind, isDateTime), c.storageClass) << c.kind;
    EXPECT_EQ(isDateTime, c.isDateTime) << c.kind;
  }
}

// Text, null and unsigned 64-bit variants have no kind of their own here and give dkUnknown. An
// array counts as bytes when its elements are bytes: varArray with varByte gives dkVarBytes,
// varArray with varVariant gives dkUnknown.
TEST_F(LiteTypesTest, KindOfEachVariantType) {
  struct Case {
    TVarType type;
    TDataKind kind;
  } cases[] = {
      {varSmallint, dkSmallInt}, {varInteger, dkInteger},   {varSingle, dkFloat},
      {varDouble, dkFloat},      {varCurrency, dkMoney},    {varDate, dkDateTime},
      {varBoolean, dkBoolean},   {varShortInt, dkTinyInt},  {varByte, dkTinyInt},
      {varWord, dkWord},         {varLongWord, dkLongWord}, {varInt64, dkBigInt},
      {0x0101, dkBytes},         {varArray | varByte, dkVarBytes},
      {varByRef, dkVarBytes},    {varString, dkUnknown},    {varOleStr, dkUnknown},
      {varUInt64, dkUnknown},    {varNull, dkUnknown},      {varArray | varVariant, dkUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(types().VarTypeToDataType(c.type), c.kind) << c.type;
}

TEST_F(LiteTypesTest, DateTimeTexts) {
  TDateTime dt = ComposeDateTime(EncodeDate(2024, 1, 2), EncodeTime(3, 4, 5, 123));
  TSQLTimeStampOffset offset{2024, 1, 2, 3, 4, 5, 500000, 0, 0};
  // Makes the base time with a zone given in minutes: 330 is 5 * 60 + 30 and prints as +05:30. For
  // -45 the hour part is zero and the sign must still appear, as -00:45. A zone of 0 prints no
  // suffix.
  auto withZone = [&](int32_t minutes) {
    TSQLTimeStampOffset ts = offset;
    SetSQLTimeStampOffsetMinutes(ts, minutes);
    return VarSQLTimeStampOffsetCreate(ts);
  };
  struct Case {
    Variant value;
    TDataKind kind;
    // The number of fraction digits kept for a TDateTime value: with 1, 123 ms becomes .1, and
    // with 0 the fraction is dropped. A zero fraction is left out even when 3 digits are asked
    // for. The timestamp cases pass 0 and still keep their fraction.
    uint16_t digits;
    const char* text;
  } cases[] = {
      {Variant::FromDate(dt), dkDate, 0, "2024-01-02"},
      {Variant::FromDate(dt), dkTime, 0, "03:04:05"},
      {Variant::FromDate(dt), dkTime, 3, "03:04:05.123"},
      // The digits are digits of the second: 123 ms is .123 whatever their number.
      {Variant::FromDate(dt), dkTime, 6, "03:04:05.123"},
      {Variant::FromDate(dt), dkDateTime, 1, "2024-01-02 03:04:05.1"},
      {Variant::FromDate(dt), dkDateTime, 0, "2024-01-02 03:04:05"},
      {Variant::FromDate(EncodeDate(2024, 1, 2)), dkDateTime, 3, "2024-01-02 00:00:00"},
      // Timestamps keep microseconds.
      {VarSQLTimeStampCreate(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 5}), dkTimeStamp, 0,
       "2024-01-02 03:04:05.000005"},
      {VarSQLTimeStampCreate(TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}), dkTimeStamp, 0,
       "0001-01-01 00:00:00"},
      {withZone(330), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 +05:30"},
      {withZone(-480), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 -08:00"},
      {withZone(30), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 +00:30"},
      {withZone(-45), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 -00:45"},
      {withZone(0), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5"},
      {Variant(int32_t{42}), dkInteger, 0, "42"},
  };
  // The time separator is ":" whatever the process's settings say.
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().TimeSeparator = '.';
  DefaultFormatSettings().DateSeparator = '/';
  for (const Case& c : cases) {
    std::string text;
    types().DateTimeToText(text, c.value, c.kind, c.digits);
    EXPECT_EQ(text, c.text) << c.kind << " " << c.digits;
  }
  // These settings belong to the whole process, so later tests would see the changed separators if
  // they were not put back. The loop uses EXPECT, so a mismatch does not skip this line.
  DefaultFormatSettings() = saved;
}

// Dates and times are written digit by digit: the texts are FormatDateTime's, from the first
// day to the last, before 1899-12-30 (negative serials) and where milliseconds round up.
TEST_F(LiteTypesTest, DateTimeTextsAreFormatDateTimes) {
  std::vector<TDateTime> values = {
      EncodeDate(1, 1, 1),
      ComposeDateTime(EncodeDate(9999, 12, 31), EncodeTime(23, 59, 59, 999)),
      ComposeDateTime(EncodeDate(9999, 12, 31), EncodeTime(23, 59, 59, 0)) + 0.9996 / 86400.0,
      -1.5,
      -0.25,
      0.0,
      ComposeDateTime(EncodeDate(1899, 12, 29), EncodeTime(12, 0, 0, 0)),
      ComposeDateTime(EncodeDate(2024, 2, 29), EncodeTime(0, 0, 0, 500)),
      ComposeDateTime(EncodeDate(2000, 1, 1), EncodeTime(23, 59, 59, 999)) + 0.6 / 86400000.0,
  };
  // The steps are a little over five years of 365 days, starting from the first day, with a
  // growing fraction so that the time of day changes too. The last step, i = 1999, lands near
  // serial 2957003.6, still inside year 9999.
  for (int i = 0; i < 2000; ++i) values.push_back(-693593.0 + i * 1826.2113 + i * 0.000123);
  // One string is reused for all conversions, so a conversion that appended instead of replacing
  // would be caught at once.
  std::string text = "left over from the last value";
  for (const TDateTime dt : values) {
    const Variant v = Variant::FromDate(dt);
    types().DateTimeToText(text, v, dkDate, 0);
    EXPECT_EQ(text, FormatDateTime("yyyy-mm-dd", dt)) << dt;
    int y = 0, m = 0, d = 0;
    DecodeDate(dt, y, m, d);
    // A value 0.4 ms before midnight on 9999-12-31 can round up into year 10000, which has five
    // digits. DateToText is compared for years of up to four digits.
    if (y <= 9999) {
      types().DateToText(text, y, m, d);
      EXPECT_EQ(text, FormatDateTime("yyyy-mm-dd", dt)) << dt;
    }
    types().DateTimeToText(text, v, dkTime, 0);
    // The colons are quoted because a bare colon in a FormatDateTime pattern stands for the
    // configured time separator, while the provider writes a literal colon.
    EXPECT_EQ(text, FormatDateTime("hh':'nn':'ss", dt)) << dt;
    types().DateTimeToText(text, v, dkDateTime, 0);
    EXPECT_EQ(text, FormatDateTime("yyyy-mm-dd hh':'nn':'ss", dt)) << dt;
  }
}

TEST_F(LiteTypesTest, BytesAndTextOfValues) {
  TBytes bytes;
  // SQLite's bind calls take this marker together with the bytes. SQLITE_TRANSIENT makes the
  // engine copy them at once; SQLITE_STATIC lets it read the caller's memory later, so that memory
  // has to stay valid and unchanged while it is bound.
  sqlite3_destructor_type destructor = nullptr;
  types().VariantToBytes(bytes, VarArrayFromBytes(TBytes{7, 0}), destructor);
  EXPECT_EQ(bytes, (TBytes{7, 0}));
  EXPECT_EQ(destructor, SQLITE_TRANSIENT);

  TRefPtr<TBlob> blob = TBlob::Create();
  blob->SetAsBytes(TBytes{1, 2, 3});
  Variant ref;
  blob->ToVariant(ref);
  types().VariantToBytes(bytes, ref, destructor);
  EXPECT_EQ(bytes, (TBytes{1, 2, 3}));
  // A value that refers to a blob object gets the static marker, where the byte array above got
  // the transient one. A caller has to pass on the marker it received with that value and cannot
  // assume one for both.
  EXPECT_EQ(destructor, SQLITE_STATIC);

  // Narrow and wide text must end as the same UTF-8 bytes: é is C3 A9 from either form.
  types().VariantToBytes(bytes, Variant("é"), destructor);
  EXPECT_EQ(bytes, (TBytes{0xC3, 0xA9}));
  types().VariantToBytes(bytes, Variant(u"é"), destructor);
  EXPECT_EQ(bytes, (TBytes{0xC3, 0xA9}));

  std::string text;
  types().VariantToText(text, Variant(12.5));
  EXPECT_EQ(text, "12.5");
  types().VariantToText(text, Variant(u"wide €"));
  EXPECT_EQ(text, "wide €");
  TRefPtr<TBlob> memo = TBlob::Create();
  memo->SetAsAnsiString("memo text");
  memo->ToVariant(ref);
  types().VariantToText(text, ref);
  EXPECT_EQ(text, "memo text");
  // The memo below is created as a wide blob, so its content has to be converted from UTF-16 to
  // UTF-8. The flag stays on for the rest of the test, including the check on ill-formed text.
  link.UseUnicode = true;
  TRefPtr<TBlob> wideMemo = TBlob::Create(true);
  wideMemo->SetAsWideString(u"Grüße");
  wideMemo->ToVariant(ref);
  types().VariantToText(text, ref);
  EXPECT_EQ(text, "Grüße");
  types().VariantToText(text, Variant("a\xff"));  // ill-formed UTF-8 is never handed on
  // The single byte FF becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD, and
  // the valid letter before it is kept.
  EXPECT_EQ(text, "a\xEF\xBF\xBD");
}

TEST_F(LiteTypesTest, ObjectsThatAreNoBlobCannotBeConverted) {
  // A shared object that a Variant can refer to but that is no TBlob. The conversion has to look
  // at what the reference really is, because treating any object as a blob would read foreign
  // memory.
  struct TOther : TSharedObject {};
  TRefPtr<TOther> other = MakeShared<TOther>();
  Variant ref;
  other->ToVariant(ref);
  TBytes bytes;
  sqlite3_destructor_type destructor;
  std::string text;
  try {
    types().VariantToBytes(bytes, ref, destructor);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Cannot convert type");
  }
  EXPECT_THROW(types().VariantToText(text, ref), Exception);
}

TEST(LiteConnectionLink, TextModesAndEncoding) {
  TSQLite3API api;
  TSQLiteHandleConnection link(api);
  EXPECT_TRUE(link.IsUnicodeTextMode());  // the default
  EXPECT_FALSE(link.GetConnected());
  link.AnsiText = true;
  EXPECT_FALSE(link.IsUnicodeTextMode());
  EXPECT_EQ(link.EncodeString("a\xff"), "a\xff");  // bytes unchanged
  // AnsiText is still on here, so this shows the precedence: UseUnicode wins when both are set.
  // The same byte FF that passed through unchanged in the ANSI mode is now replaced.
  link.UseUnicode = true;
  EXPECT_TRUE(link.IsUnicodeTextMode());
  EXPECT_EQ(link.EncodeString("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(link.EncodeWideString(u"\u20AC"), "\xE2\x82\xAC");
}


// =============================================================================================
// The provider over SQLite

namespace {

// Opens a new, empty in-memory database that lives as long as its connection. The setup runs after
// the name is set and before Connect, so it can still replace the name or set options that count
// at opening.
std::unique_ptr<TSQLiteConnection> OpenMemory(std::function<void(TSQLiteConnection&)> setup = {}) {
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, std::string(":memory:"));
  if (setup) setup(*c);
  c->Connect("");
  return c;
}

// A record set over a query, opened; setup runs before SetSQL.
std::unique_ptr<TCRRecordSet> Query(TSQLiteConnection& c, const std::string& sql,
                                    std::function<void(TCRRecordSet&)> setup = {}) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  if (setup) setup(*rs);
  rs->SetSQL(sql);
  // The record set is returned unopened, so a caller can still bind parameters or set properties,
  // and has to call Open itself.
  return rs;
}

// Every row of an open record set as Variants.
std::vector<std::vector<Variant>> Rows(TCRRecordSet& rs) {
  std::vector<std::vector<Variant>> rows;
  TDataHelper helper(&rs);
  helper.AllocBuffer();
  // Reading starts from the beginning again, so a record set that was already fetched or read can
  // be passed in.
  rs.SetToBegin();
  while (helper.NextRecord()) {
    std::vector<Variant> row;
    // GetFieldValue counts fields from 1, whereas CRField and FieldDescs->Items count from 0. The
    // same column therefore has two numbers in these tests: field 1 here is CRField(0).
    for (int i = 1; i <= rs.FieldDescs->Count(); ++i) row.push_back(helper.GetFieldValue(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every row of an open record set as one line each: each value's Variant type and text.
std::vector<std::string> RenderedRows(TCRRecordSet& rs) {
  // The type number in front of the text keeps an integer 7 and a text '7' apart, so comparing two
  // renderings also catches a value of the wrong type. An empty string still carries its type
  // number and so differs from NULL.
  std::vector<std::string> out;
  for (const auto& row : Rows(rs)) {
    std::string line;
    for (const Variant& v : row)
      line += v.IsNull() ? std::string("NULL|")
                         : std::to_string(v.VType()) + ":" + v.AsString() + "|";
    out.push_back(line);
  }
  return out;
}

// Everything is fetched at opening and returned as Variants; the record set is destroyed on
// return, so it keeps no statement open on the connection.
std::vector<std::vector<Variant>> Select(TSQLiteConnection& c, const std::string& sql) {
  auto rs = Query(c, sql, [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  rs->Open();
  return Rows(*rs);
}

// One value straight from SQLite on the connection's own handle (the reference answer).
std::string Raw(TSQLiteConnection& c, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3* db = c.GetAPI().DatabaseHandle;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return std::string("error: ") + sqlite3_errmsg(db);
  std::string out = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    // The text belongs to the statement, so it is copied into out before the finalize below. The
    // copy ends at the first zero byte, which is why callers ask for hex() or quote() where the
    // data may contain one.
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(stmt);
  return out;
}

// SetSQL already fills the parameter list, so callers can set values on Params right after this
// call without preparing first.
std::unique_ptr<TCRCommand> Command(TSQLiteConnection& c, const std::string& sql) {
  auto cmd = c.GetCommandClass().NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  return cmd;
}

// The process id keeps test processes that run side by side apart, and the name keeps the tests
// within one process apart. A file left by an earlier run is deleted, so a test starts without a
// database; tests that create one remove it at their end.
std::string TempDbPath(const std::string& name) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "travo_" +
                           std::to_string(::getpid()) + "_" + name + ".db";
  std::remove(path.c_str());
  return path;
}

}  // namespace

TEST(SQLiteConnection, DefaultsFlagsAndVersion) {
  auto c = CreateConnection<TSQLiteConnection>();
  Variant v;
  struct Case {
    int code;
    Variant expected;
  } cases[] = {{pkForeignKeys, true},         {pkDefaultCollations, true},
               {pkDirect, true},              {pkUnixJulianDates, true},
               {pkSynchronous, int32_t{1}},   {pkJournalMode, int32_t{6}},
               {pkEncryptionAlgorithm, int32_t{0}}, {pkBusyTimeout, int32_t{0}},
               {pkOpenMode, int32_t{0}},      {pkAnsiText, false},
               {pkLastInsertId, int64_t{0}},  {pkEncryptionKey, std::string()}};
  for (const Case& k : cases) {
    ASSERT_TRUE(c->GetProp(k.code, v)) << k.code;
    EXPECT_TRUE(VarSameValue(v, k.expected)) << k.code << ": " << v;
  }
  // The flags are the ones handed to sqlite3_open_v2. They are computed from the properties, so
  // they can be checked without opening anything.
  EXPECT_EQ(c->OpenFlags(), 0x40042);
  c->SetProp(pkOpenMode, int32_t{2});
  c->SetProp(pkCreateDatabase, true);
  // SQLite refuses CREATE with READONLY; a read-only open leaves it out.
  EXPECT_EQ(c->OpenFlags(), 0x40041);
  c->SetProp(pkEnableSharedCache, true);
  // The two cache modes exclude each other. Under the mask 0x60000 the flags above showed 0x40000;
  // after the change 0x20000 must stand there alone, so the old bit has to be cleared and not just
  // joined by the new one.
  EXPECT_EQ(c->OpenFlags() & 0x60000, 0x20000);

  // Setting pkDirect off moves the algorithm to "none chosen".
  c->SetProp(pkDirect, false);
  c->GetProp(pkEncryptionAlgorithm, v);
  EXPECT_EQ(v.AsInteger(), leDefault);

  auto m = OpenMemory();
  // Direct access is the default, as the table above shows, and the version text says so after
  // SQLite's own version.
  EXPECT_EQ(m->GetServerVersionFull(), std::string(sqlite3_libversion()) + " (direct access)");
}

TEST(SQLiteConnection, KeyWithoutAlgorithmFailsBeforeOpening) {
  const std::string path = TempDbPath("nokey");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  // Creation is allowed, so an open that was reached would leave a file behind. That makes the
  // check for a missing file at the end meaningful.
  c->SetProp(pkCreateDatabase, true);
  c->SetProp(pkEncryptionAlgorithm, int32_t{leDefault});
  c->SetProp(pkEncryptionKey, std::string("secret"));
  try {
    c->Connect("");
    FAIL() << "connected";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), SEncryptionKeyWithoutAlgorithm);
  }
  EXPECT_FALSE(c->GetConnected());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // no file was touched
}

TEST(SQLiteConnection, ConnectAppliesSettingsAndRegistersFunctions) {
  auto c = OpenMemory();
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(Raw(*c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Raw(*c, "PRAGMA synchronous"), "1");
  EXPECT_EQ(Raw(*c, "PRAGMA read_uncommitted"), "0");
  // Raw goes straight to the engine, so a collation that is unknown to SQLite itself can work here
  // only if connecting registered it on this very handle.
  EXPECT_EQ(Raw(*c, "SELECT 'a' = 'A' COLLATE UniNoCase"), "1");
  EXPECT_EQ(Raw(*c, "SELECT CEILING(2.1)"), "3");
  // Settings act at once on an open connection.
  c->SetProp(pkForeignKeys, false);
  EXPECT_EQ(Raw(*c, "PRAGMA foreign_keys"), "0");
  c->SetProp(pkSynchronous, int32_t{2});
  EXPECT_EQ(Raw(*c, "PRAGMA synchronous"), "2");
  c->Ping();
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  // The handle in the table must be cleared with the close, or later calls through the table would
  // use a closed database.
  EXPECT_EQ(c->GetAPI().DatabaseHandle, nullptr);
}

TEST(SQLiteConnection, FailedOpenLeavesNoHandle) {
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, TempDbPath("missing"));  // not created: CreateDatabase is off
  try {
    c->Connect("");
    FAIL() << "connected";
  } catch (const ESQLiteError& e) {
    // An extended result code keeps the primary code in its low eight bits. The mask accepts
    // SQLITE_CANTOPEN whatever detail SQLite adds above them.
    EXPECT_EQ(e.ErrorCode & 0xFF, SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(c->GetConnected());
  // sqlite3_open_v2 usually gives out a handle even when it fails, so a failed Connect has to
  // close that handle and forget it.
  EXPECT_EQ(c->GetAPI().DatabaseHandle, nullptr);
}

TEST(SQLiteConnection, ExtendedCodeAndMessageOfAFailedStatement) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  c->ExecSQL("INSERT INTO t VALUES (1)");
  try {
    c->ExecSQL("INSERT INTO t VALUES (1)");
    FAIL() << "no error";
  } catch (const ESQLiteError& e) {
    // 1555 is 19 + 6 * 256: the constraint error with the detail that the primary key was
    // violated. The message speaks of a UNIQUE constraint, so a caller that needs the difference
    // has to use the code.
    EXPECT_EQ(e.ErrorCode, SQLITE_CONSTRAINT_PRIMARYKEY);  // 1555
    EXPECT_EQ(e.Message, "UNIQUE constraint failed: t.id");
  }
}

// Existing quotes or brackets are taken off first, and quotes are put back only where the bare
// name needs them. Needing them are keywords, blanks, dots and inner quotes, which are doubled.
// The input a.b is taken as one name that contains a dot, not as a schema and a table.
TEST(SQLiteConnection, QuoteNameIfNeeded) {
  auto c = OpenMemory();
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {{"\"plain\"", "plain"},       {"[plain]", "plain"},
               {"plain", "plain"},           {"order", "\"order\""},
               {"table", "\"table\""},       {"a.b", "\"a.b\""},
               {"my table", "\"my table\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"references", "\"references\""}};
  for (const Case& k : cases) EXPECT_EQ(c->QuoteNameIfNeeded(k.name), k.expected) << k.name;
}

TEST(SQLiteConnection, SharedHandleIsNotClosedByTheSharer) {
  auto owner = OpenMemory();
  owner->ExecSQL("CREATE TABLE t(a); INSERT INTO t VALUES (5)");
  auto sharer = CreateConnection<TSQLiteConnection>();
  // The sharer borrows the handle of the owner. The owner is declared first and so destroyed last,
  // which keeps the handle open for as long as the sharer may use it.
  sharer->AssignConnect(owner.get());
  EXPECT_TRUE(sharer->GetConnected());
  EXPECT_EQ(sharer->GetAPI().DatabaseHandle, owner->GetAPI().DatabaseHandle);
  EXPECT_EQ(Raw(*sharer, "SELECT a FROM t"), "5");
  sharer->ExecSQL("INSERT INTO t VALUES (6)");
  sharer->Disconnect();
  // The count is 2 because the row written through the sharer went into the owner's database, and
  // the query works because the sharer's Disconnect dropped the handle without closing it.
  EXPECT_EQ(Raw(*owner, "SELECT count(*) FROM t"), "2");  // still open
}

TEST(SQLiteTransaction, BeginModesCommitRollbackAndSavepoints) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(a)");
  TCRTransaction& t = *c->GetInternalTransaction();
  t.SetProp(pkIsolationLevel, int32_t{5});
  // An isolation level that SQLite cannot offer is refused when the transaction starts, not when
  // the property is set, and the refusal must leave the transaction inactive so that a new start
  // is possible.
  EXPECT_THROW(t.StartTransaction(), Exception);
  EXPECT_FALSE(t.GetInTransaction());
  t.SetProp(pkIsolationLevel, int32_t{3});
  t.StartTransaction();
  EXPECT_EQ(Raw(*c, "SELECT 1"), "1");
  // SQLite's autocommit flag is 0 while a transaction is open. Asking the engine shows that the
  // BEGIN really arrived and is not just noted in the transaction object.
  EXPECT_EQ(sqlite3_get_autocommit(c->GetAPI().DatabaseHandle), 0);
  c->ExecSQL("INSERT INTO t VALUES (1)");
  t.Savepoint("s1");
  c->ExecSQL("INSERT INTO t VALUES (2)");
  // Rolling back to a savepoint undoes the insert of 2 but leaves the savepoint itself in place,
  // so it can still be released afterwards. The commit then keeps the value 1 alone.
  t.RollbackToSavepoint("s1");
  t.ReleaseSavepoint("s1");
  t.Commit();
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "1");
  t.StartTransaction();
  c->ExecSQL("INSERT INTO t VALUES (3)");
  t.Rollback();
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM t"), "1");
  EXPECT_THROW(t.Commit(), Exception);  // inactive
}

TEST(SQLiteCommand, ParametersFoundInTheText) {
  auto c = OpenMemory();
  struct Case {
    std::string sql;
    // Names are matched without regard to case: :a, :b, :A gives two parameters, and the first one
    // shows its last spelling, A. Markers inside string literals, quoted identifiers and comments
    // are not parameters. For ?3, ?, :a, ?1 the 3 creates the parameters 1 to 3, the ? becomes the
    // fourth, :a the fifth, and ?1 finds the first one again.
    std::vector<std::string> params;
    // The text that goes to SQLite. It differs from the input where a quoted marker such as :"my
    // name" is used: the blank becomes an underscore, in the text and in the parameter's name
    // alike, so that the two still match.
    std::string native;
    TSQLStatementType type;
  } cases[] = {
      {"SELECT :a, :b, :A", {"A", "b"}, "SELECT :a, :b, :A", stSelect},
      {"SELECT ?, ?", {"p1", "p2"}, "SELECT ?, ?", stSelect},
      // ?N is the N-th parameter, one for each number up to the highest; a '?' and a new name
      // take the number after the highest.
      {"SELECT ?2, ?1, ?2", {"1", "2"}, "SELECT ?2, ?1, ?2", stSelect},
      {"SELECT ?3, ?, :a, ?1", {"1", "2", "3", "p1", "a"}, "SELECT ?3, ?, :a, ?1", stSelect},
      {"SELECT ?, ?1, ? 1", {"p1", "p2"}, "SELECT ?, ?1, ? 1", stSelect},
      {"SELECT :\"my name\"", {"my_name"}, "SELECT :my_name", stSelect},
      {"INSERT INTO t VALUES (':x', \":y\", ?)", {"p1"}, "INSERT INTO t VALUES (':x', \":y\", ?)",
       stInsert},
      {"UPDATE t SET a = :v -- :c\n", {"v"}, "UPDATE t SET a = :v -- :c\n", stUpdate},
      {"PRAGMA table_info(t)", {}, "PRAGMA table_info(t)", stOtherQuery},
      {"PRAGMA user_version", {}, "PRAGMA user_version", stUnknown},
      {"PRAGMA x = t", {}, "PRAGMA x = t", stUnknown},
  };
  for (const Case& k : cases) {
    auto cmd = Command(*c, k.sql);
    std::vector<std::string> names;
    for (int i = 0; i < cmd->Params.Count(); ++i) names.push_back(cmd->Params[i]->GetName());
    EXPECT_EQ(names, k.params) << k.sql;
    EXPECT_EQ(cmd->NativeSQL, k.native) << k.sql;
    EXPECT_EQ(cmd->StatementType, k.type) << k.sql;
  }
  // A row-returning pragma has a result set; so has one SQLite answers with a column.
  auto info = Command(*c, "PRAGMA table_info(sqlite_master)");
  info->Prepare();
  EXPECT_EQ(info->CommandResultKind, rkUnknown);
  // The kind is still unknown after Prepare. This call settles it, and it comes after Prepare in
  // both cases because the answer for user_version depends on what SQLite says about the prepared
  // statement.
  static_cast<TSQLiteCommand&>(*info).DetectResultKind();
  EXPECT_EQ(info->CommandResultKind, rkResultSet);
  auto version = Command(*c, "PRAGMA user_version");
  version->Prepare();
  static_cast<TSQLiteCommand&>(*version).DetectResultKind();
  EXPECT_EQ(version->CommandResultKind, rkResultSet);
  auto noRows = Command(*c, "PRAGMA x = t");
  EXPECT_FALSE(static_cast<TSQLiteCommand&>(*noRows).RowReturningPragma());
  // SQLite has no stored procedures, so asking for a procedure call raises.
  EXPECT_THROW(Command(*c, "x")->CreateProcCall("p"), Exception);
}


TEST(SQLiteCommand, ParametersOfEveryKindAsSQLiteStoresThem) {
  auto c = OpenMemory();
  // Column x has no declared type, so SQLite converts nothing on the way in, and typeof(x) shows
  // exactly the storage class the provider bound.
  c->ExecSQL("CREATE TABLE v(k TEXT, x)");
  TSQLTimeStamp ts{2024, 1, 2, 3, 4, 5, 120000};
  TSQLTimeStampOffset tso{2024, 1, 2, 3, 4, 5, 0, 5, 30};
  const std::string longText(100000, 'x');
  // Each of these 70000 characters takes two bytes in UTF-8, 140000 bytes in total, so the
  // converted text is longer in bytes than the source is in characters. The 65536 letters of
  // wideEdge take one byte each.
  std::u16string wide(70000, u'\u00E9');
  std::u16string wideEdge(65536, u'a');
  auto blob = TBlob::Create();
  blob->SetAsBytes("\x01\x00\x02", 3);
  auto emptyBlob = TBlob::Create();
  // Zero bytes must be stored as an empty blob, X'', and not as NULL. Binding a null pointer
  // stores NULL in SQLite, so an empty value cannot simply pass on whatever pointer an empty
  // buffer has.
  emptyBlob->SetAsBytes("", 0);
  Variant blobRef;
  blob->ToVariant(blobRef);
  Variant emptyBlobRef;
  emptyBlob->ToVariant(emptyBlobRef);
  const uint8_t bytes[] = {0x01, 0xAB};
  struct Case {
    const char* key;
    TDataKind kind;
    Variant value;
    // Fractions are written differently by kind: a TDateTime with 250 ms gives .25 without the
    // trailing zero, while a timestamp with 120000 microseconds keeps all six digits, .120000. The
    // offset value has no fraction and prints none.
    const char* type;   // typeof(x)
    std::string text;   // quote(x) or the text
  } cases[] = {
      {"int", dkInteger, int32_t{42}, "integer", "42"},
      {"big", dkBigInt, int64_t{9000000000}, "integer", "9000000000"},
      {"bool", dkBoolean, true, "integer", "1"},
      {"float", dkFloat, 2.5, "real", "2.5"},
      {"money", dkMoney, 1.25, "real", "1.25"},
      {"date", dkDate, EncodeDate(2024, 1, 2), "text", "2024-01-02"},
      {"time", dkTime, EncodeTime(3, 4, 5, 0), "text", "03:04:05"},
      {"datetime", dkDateTime, EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 250), "text",
       "2024-01-02 03:04:05.25"},
      {"ts", dkTimeStamp, VarSQLTimeStampCreate(ts), "text", "2024-01-02 03:04:05.120000"},
      {"tstime", dkTimeStampTime, VarSQLTimeStampCreate(ts), "text", "03:04:05.120000"},
      {"tso", dkTimeStampOffset, VarSQLTimeStampOffsetCreate(tso), "text",
       "2024-01-02 03:04:05 +05:30"},
      {"bytes", dkVarBytes, VarArrayFromBytes(bytes), "blob", "X'01AB'"},
      {"noBytes", dkBlob, VarArrayFromBytes(std::span<const uint8_t>()), "blob", "X''"},
      {"blob", dkBlob, blobRef, "blob", "X'010002'"},
      {"emptyBlob", dkBlob, emptyBlobRef, "blob", "X''"},
      {"text", dkVarChar, std::string("O'Hara \xE2\x82\xAC"), "text", "O'Hara \xE2\x82\xAC"},
      {"wide", dkWVarChar, std::u16string(u"\u20AC\U0001F600"), "text",
       "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"null", dkInteger, Variant::Null(), "null", "NULL"},
      {"empty", dkVarChar, Variant(), "null", "NULL"},
  };
  for (const Case& k : cases) {
    auto cmd = Command(*c, "INSERT INTO v VALUES (:k, :x)");
    cmd->Params.FindParam("k")->SetDataType(dkVarChar);
    cmd->Params.FindParam("k")->SetValue(std::string(k.key));
    cmd->Params.FindParam("x")->SetDataType(k.kind);
    // SetValue takes an array as per-row values; a byte array is one value.
    cmd->Params.FindParam("x")->SetItemValue(0, k.value);
    cmd->Execute();
    const std::string where = std::string(" FROM v WHERE k = '") + k.key + "'";
    EXPECT_EQ(Raw(*c, "SELECT typeof(x)" + where), k.type) << k.key;
    // Blobs are compared through quote() because Raw would stop at a zero byte: X'010002' would
    // otherwise come back as one character. For a null, quote() gives the word NULL.
    const bool quoted = std::string(k.type) == "blob" || std::string(k.type) == "null";
    EXPECT_EQ(Raw(*c, (quoted ? "SELECT quote(x)" : "SELECT x") + where), k.text) << k.key;
  }
  // Long and wide texts: past the conversion buffer and at its edge.
  struct Long {
    const char* key;
    Variant value;
    size_t chars;
  } longs[] = {{"long", longText, 100000}, {"wide70k", wide, 70000}, {"wide64k", wideEdge, 65536}};
  for (const Long& k : longs) {
    auto cmd = Command(*c, "INSERT INTO v VALUES (?, ?)");
    cmd->Params[0]->SetValue(std::string(k.key));
    // The kind has to match the width of the value, so it is chosen from the Variant's own type:
    // UTF-16 text goes as dkWText, narrow text as dkText.
    cmd->Params[1]->SetDataType(k.value.VType() == varUString ? dkWText : dkText);
    cmd->Params[1]->SetValue(k.value);
    cmd->Execute();
    // length() counts characters, not bytes, so the 70000 two-byte characters must give 70000. A
    // cut or doubled piece at a buffer's edge would change the number.
    EXPECT_EQ(Raw(*c, std::string("SELECT length(x) FROM v WHERE k = '") + k.key + "'"),
              std::to_string(k.chars));
  }
  // The length alone would not notice wrong characters, so the long wide text is also compared
  // with a conversion made in one piece.
  EXPECT_EQ(Raw(*c, "SELECT x = '" + UTF16ToUTF8(wide) + "' FROM v WHERE k = 'wide70k'"), "1");
}

TEST(SQLiteCommand, ValuesOfTheWrongShapeAndUnknownNames) {
  auto c = OpenMemory();
  auto cmd = Command(*c, "SELECT ?");
  cmd->Params[0]->SetDataType(dkBlob);
  // This is a byte array of two dimensions, two by two. Its elements are bytes, but it is no byte
  // string, so binding must refuse it instead of taking its four bytes in some order.
  cmd->Params[0]->SetItemValue(0, VarArrayCreate({0, 1, 0, 1}, varByte));
  try {
    cmd->Execute();
    FAIL() << "bound";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot convert type");
  }
  // A named marker no parameter answers (the list was built without scanning).
  auto other = c->GetCommandClass().NewCommand();
  other->SetConnection(c.get());
  // Switched off before SetSQL, which would otherwise add the parameter. The list stays empty
  // while the text still has a marker, so the mismatch is found when the markers are bound.
  other->SetProp(pkScanParams, false);
  other->SetSQL("SELECT :nobody");
  try {
    other->Execute();
    FAIL() << "bound";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), SIncorrectParameter);
  }
}

TEST(SQLiteCommand, MultiStatementTextsRowsAffectedAndLastRowId) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, a)");
  Variant v;
  auto two = Command(*c, "INSERT INTO t(a) VALUES (:a);\n INSERT INTO t(a) VALUES (:a + 1); ");
  // One parameter serves both statements: 10 goes into the first insert and 10 + 1 into the
  // second. The rows affected are summed over the text, 1 + 1 = 2, and the last insert id is that
  // of the second row.
  two->Params[0]->SetValue(int32_t{10});
  two->Execute();
  two->GetProp(pkRowsAffected, v);
  EXPECT_EQ(v.AsInteger(), 2);
  two->GetProp(pkLastInsertId, v);
  EXPECT_EQ(v.AsInt64(), 2);
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "10,11");

  // DDL after a change does not repeat the change's count.
  auto ddl = Command(*c, "UPDATE t SET a = a * 2; CREATE TABLE u(x); PRAGMA user_version = 3");
  ddl->Execute();
  ddl->GetProp(pkRowsAffected, v);
  EXPECT_EQ(v.AsInteger(), 2);

  // Texts of comments and blanks only run nothing.
  for (const char* text : {"-- a note", "   -- a note", "\n/* x */ ", "/* a */ -- b"}) {
    // SQLite prepares such a text to no statement at all, so the run must accept an empty
    // statement as its end and report zero rows.
    auto note = Command(*c, text);
    EXPECT_NO_THROW(note->Execute()) << text;
    note->GetProp(pkRowsAffected, v);
    EXPECT_EQ(v.AsInteger(), 0);
  }
  // A failing second statement raises after the first ran; nothing is left prepared.
  auto bad = Command(*c, "INSERT INTO t(a) VALUES (7); INSERT INTO nowhere VALUES (1)");
  EXPECT_THROW(bad->Execute(), ESQLiteError);
  EXPECT_FALSE(bad->GetPrepared());
  // No transaction surrounds a text of several statements, so what the first one inserted stays
  // although the second one failed.
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM t WHERE a = 7"), "1");
  // A SELECT leaves the last insert id at 0.
  auto sel = Command(*c, "SELECT 1");
  sel->Execute();
  c->GetProp(pkLastInsertId, v);
  EXPECT_EQ(v.AsInt64(), 0);
  // The statement can run again: every run starts at the first statement.
  two->Execute();
  // The first two rows were 10 and 11 and were doubled to 20 and 22 by the update; 7 came from the
  // text that failed halfway. The second run of the inserts adds 10 and 11 again, as the parameter
  // still holds 10.
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "20,22,7,10,11");
  // A parameter without a declared kind binds as its value's kind.
  EXPECT_EQ(Raw(*c, "SELECT group_concat(typeof(a)) FROM t"),
            "integer,integer,integer,integer,integer");
}

TEST(SQLiteCommand, BatchRowsRunInOneTransaction) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(a INTEGER NOT NULL)");
  auto cmd = Command(*c, "INSERT INTO t VALUES (:a)");
  auto values = std::make_shared<TParamValues>(
      TParamValues{Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3})});
  cmd->Params[0]->SetDataType(dkInteger);
  // The parameter shares this array with the test, so the null written into it below is seen by
  // the next batch without setting the array again.
  cmd->Params[0]->SetValueArray(values);
  cmd->ExecuteBatch(3, 0);
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "1,2,3");
  Variant v;
  cmd->GetProp(pkBatchProcessedRows, v);
  EXPECT_EQ(v.AsInteger(), 3);
  // A failing row rolls the whole batch back.
  (*values)[1] = Variant::Null();
  // Row 1 goes in and row 2 breaks the NOT NULL rule, so row 1 must be undone as well: the count
  // stays at the 3 rows of the first batch. Autocommit is back at 1, so no transaction is left
  // open after the failure.
  EXPECT_THROW(cmd->ExecuteBatch(3, 0), ESQLiteError);
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(sqlite3_get_autocommit(c->GetAPI().DatabaseHandle), 1);
}

// The text of a batch's rows is bound where the parameter holds it: every row writes its own
// text (zero bytes inside, empty and long text too), and once the batch has run the statement
// keeps copies of the last row's text, not the parameter's buffers.
TEST(SQLiteCommand, BatchTextIsBoundInPlaceAndCopiedWhenTheBatchEnds) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(n INTEGER, a TEXT, b TEXT)");
  auto cmd = Command(*c, "INSERT INTO t VALUES (:n, :a, :b)");
  auto* command = dynamic_cast<TSQLiteCommand*>(cmd.get());
  ASSERT_NE(command, nullptr);
  // The second text has a zero byte in the middle and needs its explicit length of 3, because the
  // constructor from a plain literal would stop after the a.
  const std::vector<std::string> texts = {"first", std::string("a\0b", 3), "",
                                          std::string(300, 'x'), "\xC3\xBC",
                                          std::string(64, 'L')};
  auto numbers = std::make_shared<TParamValues>();
  auto a = std::make_shared<TParamValues>();
  auto b = std::make_shared<TParamValues>();
  for (size_t i = 0; i < texts.size(); ++i) {
    numbers->push_back(Variant(static_cast<int32_t>(i)));
    a->push_back(Variant(texts[i]));
    // The second text column takes the list backwards with a null in row 2, so the two columns
    // hold different texts in a row. Row 5, the last one, pairs the 64 letters L with "first",
    // which is what the expanded statement must show later.
    b->push_back(i == 2 ? Variant::Null() : Variant(texts[texts.size() - 1 - i]));
  }
  cmd->Params[0]->SetDataType(dkInteger);
  cmd->Params[1]->SetDataType(dkVarChar);
  cmd->Params[2]->SetDataType(dkVarChar);
  cmd->Params[0]->SetValueArray(numbers);
  cmd->Params[1]->SetValueArray(a);
  cmd->Params[2]->SetValueArray(b);
  cmd->Prepare();  // the statement outlives the batch
  cmd->ExecuteBatch(static_cast<int>(texts.size()), 0);
  // The texts are compared as hex because a zero byte would end the result that Raw copies: a,
  // zero, b becomes 610062.
  auto hex = [](const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
    return out;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string where = " FROM t WHERE n = " + std::to_string(i);
    EXPECT_EQ(Raw(*c, "SELECT hex(a) || ':' || typeof(a)" + where), hex(texts[i]) + ":text");
    EXPECT_EQ(Raw(*c, "SELECT CASE WHEN b IS NULL THEN 'null' ELSE hex(b) END" + where),
              i == 2 ? "null" : hex(texts[texts.size() - 1 - i]));
  }
  // The parameters' text goes; the statement's last bindings are its own.
  for (Variant& v : *a) v = Variant::Null();
  for (Variant& v : *b) v = Variant::Null();
  std::vector<std::string> reused(8, std::string(64, 'z'));  // takes the freed buffers' place
  // SQLite writes the statement out with the values bound at this moment. If a binding still
  // pointed into the parameters' memory, the texts freed or reused above would appear here. The
  // returned string is SQLite's own and has to be released with sqlite3_free.
  char* expanded = sqlite3_expanded_sql(command->Statement());
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(std::string(expanded),
            "INSERT INTO t VALUES (5, '" + std::string(64, 'L') + "', 'first')");
  sqlite3_free(expanded);
  cmd->Unprepare();
}

// A second connection holds the write lock for a while; the command waits for it only when the
// busy timeout allows.
TEST(SQLiteCommand, BusyAndLockedRetries) {
  const std::string path = TempDbPath("busy");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, true);
  c->Connect("");
  c->ExecSQL("CREATE TABLE t(a)");

  // The thread opens its own connection and sets the flag after taking the write lock, so the
  // test's insert starts when the database is already locked. The flag is captured by reference,
  // so the thread must be joined before the flag goes out of scope.
  auto holdLock = [&](int ms, std::atomic<bool>& locked) {
    return std::thread([&locked, ms, path] {
      sqlite3* other = nullptr;
      sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_busy_timeout(other, 5000);  // its COMMIT waits out the waiter's brief shared lock
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0)", nullptr, nullptr, nullptr);
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    });
  };
  {
    // The busy timeout still has its default of 0, so the insert fails at once with SQLITE_BUSY
    // while the other connection holds the lock.
    std::atomic<bool> locked{false};
    std::thread t = holdLock(500, locked);
    while (!locked) std::this_thread::yield();
    try {
      c->ExecSQL("INSERT INTO t VALUES (1)");
      ADD_FAILURE() << "no busy error";
    } catch (const ESQLiteError& e) {
      EXPECT_EQ(e.ErrorCode & 0xFF, SQLITE_BUSY);
    }
    t.join();
  }
  {
    // The timeout has to outlast the 500 ms for which the lock is held, so that the insert
    // succeeds after the other connection commits.
    c->SetProp(pkBusyTimeout, int32_t{2});
    std::atomic<bool> locked{false};
    std::thread t = holdLock(500, locked);
    while (!locked) std::this_thread::yield();
    EXPECT_NO_THROW(c->ExecSQL("INSERT INTO t VALUES (2)"));
    t.join();
  }
  {
    // A second process holds the lock.
    int ready[2];
    // The pipe replaces the flag of the cases above: an atomic variable is not shared between
    // processes after a fork.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens a connection of its own, because an SQLite connection must not be used
      // across a fork. It also leaves through _exit, so it does not run the parent's destructors
      // or the rest of the tests.
      sqlite3* other = nullptr;
      sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
      // The waiting parent takes a shared lock for a moment on each retry; the COMMIT waits
      // that moment out instead of failing when it falls on one.
      sqlite3_busy_timeout(other, 5000);
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::usleep(500000);
      const int rc = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(other);
      ::_exit(rc == SQLITE_OK ? 0 : 2);
    }
    char byte = 0;
    // The read blocks until the child has written its byte, which it does after taking the lock,
    // so the parent's insert is sure to meet a locked database.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_NO_THROW(c->ExecSQL("INSERT INTO t VALUES (4)"));
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code carries the child's outcome: 0 when the commit succeeded, 1 when the pipe
    // could not be written, 2 when the commit failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  // The two zeros come from the locking threads and the 3 from the child process. The value 1 is
  // missing because that insert was refused, and 2 and 4 were written after waiting.
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "0,0,2,3,4");
  c->Disconnect();
  std::remove(path.c_str());
}


TEST(SQLiteRecordSet, TypedColumnsWithTheirOrigins) {
  auto c = OpenMemory();
  c->ExecSQL(
      "CREATE TABLE \"It's \"\"x\"\"\"(id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, "
      "price NUMERIC(10,2), note TEXT, pic BLOB, born DATE, seen DATETIME, flag BOOL, "
      "big VARCHAR(9000), c CHAR(3), raw, at TIME)");
  c->ExecSQL(
      "INSERT INTO \"It's \"\"x\"\"\" VALUES (1, 'Ann', 12.5, 'memo', X'00FF', '2024-01-02', "
      "'2024-01-02 03:04:05.5', 1, 'long', 'abc', 7, '10:11:12')");
  auto rs = Query(*c, "SELECT id, name AS who, price, note, pic, born, seen, flag, big, c, raw, "
                      "at, 1 + 1 AS expr, 'txt' AS lit FROM \"It's \"\"x\"\"\"");
  rs->Open();
  struct Case {
    const char* name;
    TDataKind kind;
    uint16_t dbType;
    // Narrow text lengths count four bytes a character, so VARCHAR(40) gives 160 and CHAR(3) gives
    // 12. VARCHAR(9000) does not become a string field but dkText. Lengths are compared for
    // dkVarChar columns and not for the others.
    uint16_t length;
    const char* actual;
  } cases[] = {
      {"id", dkInteger, ltInteger, 0, "id"},     {"who", dkVarChar, ltVarChar, 160, "name"},
      {"price", dkFloat, ltNumeric, 10, "price"}, {"note", dkText, ltText, 0, "note"},
      {"pic", dkBlob, ltBLOB, 0, "pic"},          {"born", dkDate, ltDate, 0, "born"},
      {"seen", dkTimeStamp, ltDateTime, 0, "seen"}, {"flag", dkBoolean, ltBool, 0, "flag"},
      {"big", dkText, ltVarChar, 0, "big"},       {"c", dkVarChar, ltChar, 12, "c"},
      {"raw", dkText, ltUnknown, 0, "raw"},       {"at", dkTimeStampTime, ltTime, 0, "at"},
      {"expr", dkInteger, ltInteger, 0, "expr"},           {"lit", dkText, 0, 0, "lit"},
  };
  ASSERT_EQ(rs->FieldDescs->Count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < rs->FieldDescs->Count(); ++i) {
    const Case& k = cases[i];
    const TCRFieldDesc* f = rs->CRField(i);
    EXPECT_EQ(f->Name, k.name);
    EXPECT_EQ(f->DataType, k.kind) << k.name;
    // A dbType of 0 means that the case makes no statement about it, as for the literal column.
    if (k.dbType) {
      EXPECT_EQ(f->DBType, k.dbType) << k.name;
    }
    if (k.kind == dkVarChar) {
      EXPECT_EQ(f->Length, k.length) << k.name;
    }
    // ActualName is the column's name in the table, where Name is the alias: the column selected
    // as who must still lead back to name. For an expression both are the same.
    EXPECT_EQ(f->ActualName, k.actual);
    // The first twelve columns come from the table; the two expressions after them have no origin
    // and so no table information.
    const bool fromTable = i < 12;
    EXPECT_EQ(f->TableInfo != nullptr, fromTable) << k.name;
    if (fromTable) {
      EXPECT_EQ(f->TableInfo->GetTableName(), "main.\"It's \"\"x\"\"\"");
    }
  }
  EXPECT_TRUE(rs->CRField(0)->IsKey);
  // An INTEGER PRIMARY KEY is SQLite's rowid under another name and gets a value by itself, so it
  // counts as an auto-increment column even without the AUTOINCREMENT keyword.
  EXPECT_TRUE(rs->CRField(0)->IsAutoIncrement);
  EXPECT_TRUE(rs->CRField(1)->Required);
  EXPECT_TRUE(rs->CRField(9)->Fixed);
  auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r[0].AsInteger(), 1);
  EXPECT_EQ(r[1].AsString(), "Ann");
  EXPECT_DOUBLE_EQ(r[2].AsDouble(), 12.5);
  EXPECT_EQ(r[3].AsString(), "memo");
  EXPECT_EQ(VarArrayToBytes(r[4]), (TBytes{0x00, 0xFF}));
  EXPECT_EQ(r[5].AsDateTime(), EncodeDate(2024, 1, 2));
  const TSQLTimeStamp seen = VarToSQLTimeStamp(r[6]);
  EXPECT_EQ(seen, (TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 500000}));
  EXPECT_TRUE(r[7].AsBoolean());
  EXPECT_EQ(r[9].AsString(), "abc");
  // The column has no declared type and is read as text, so the stored integer 7 arrives as "7".
  EXPECT_EQ(r[10].AsString(), "7");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", r[11].AsDateTime()), "10:11:12");
  EXPECT_EQ(r[12].AsInteger(), 2);
  // The statement's one table is the updating table; its INTEGER PRIMARY KEY is the identity.
  ASSERT_NE(rs->GetIdentityField(), nullptr);
  EXPECT_EQ(rs->GetIdentityField()->Name, "id");
}

TEST(SQLiteRecordSet, MappingChoices) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(a VARCHAR(300), b NUMERIC(40,10), d NUMERIC(20,6), x INT, "
             "PRIMARY KEY (x, a))");
  c->ExecSQL("INSERT INTO t VALUES ('s', 1.5, 2.25, 3)");
  // Opens the same query with one option changed and returns each column's kind and length. Each
  // call makes a new record set, so no option carries over from the call before.
  auto kinds = [&](std::function<void(TCRRecordSet&)> setup) {
    auto rs = Query(*c, "SELECT a, b, d, x, NULL AS e FROM t", setup);
    rs->Open();
    std::vector<std::pair<TDataKind, int>> out;
    for (int i = 0; i < rs->FieldDescs->Count(); ++i)
      out.emplace_back(rs->CRField(i)->DataType, rs->CRField(i)->Length);
    EXPECT_FALSE(rs->CRField(3)->IsAutoIncrement);  // part of a two-column key
    return out;
  };
  auto plain = kinds([](TCRRecordSet& r) { r.SetProp(pkKeepLongStrings, false); });
  EXPECT_EQ(plain[0].first, dkText);
  EXPECT_EQ(plain[1].first, dkFloat);
  auto keep = kinds([](TCRRecordSet& r) { r.SetProp(pkKeepLongStrings, true); });
  // 300 characters at four bytes each give 1200. Without the option the same column became dkText
  // above.
  EXPECT_EQ(keep[0], std::make_pair(dkVarChar, 1200));
  auto bcd = kinds([](TCRRecordSet& r) { r.GetCommand()->SetProp(pkNumericAsBCD, true); });
  // The column declares 40 digits and the field reports 32. In the next case NUMERIC(20,6) is
  // reported with 18 as dkBCD, so neither length is simply the declared precision.
  EXPECT_EQ(bcd[1], std::make_pair(dkFMTBCD, 32));
  auto currency =
      kinds([](TCRRecordSet& r) { r.GetCommand()->SetProp(pkNumericAsCurrency, true); });
  EXPECT_EQ(currency[2], std::make_pair(dkBCD, 18));
  auto unknown = kinds([](TCRRecordSet& r) { r.SetProp(pkUnknownLengthAsString, true); });
  // NULL AS e has neither a declared type nor a length. With this option such a column becomes a
  // string of a fixed 8192 bytes instead of a memo.
  EXPECT_EQ(unknown[4], std::make_pair(dkVarChar, 8192));
  c->SetProp(pkUseUnicode, true);
  // The reconnect applies the changed text mode. It also discards the in-memory database, which is
  // why the table is created and filled again below.
  c->Disconnect();
  c->Connect("");
  c->ExecSQL("CREATE TABLE t(a VARCHAR(300), b NUMERIC(40,10), d NUMERIC(20,6), x INT, "
             "PRIMARY KEY (x, a))");
  c->ExecSQL("INSERT INTO t VALUES ('\xE2\x82\xAC', 1.5, 2.25, 3)");
  auto wide = kinds([](TCRRecordSet& r) { r.SetProp(pkKeepLongStrings, true); });
  // Wide strings count characters, so the length is the declared 300 and not the 1200 of the
  // narrow case.
  EXPECT_EQ(wide[0], std::make_pair(dkWVarChar, 300));
  auto rs = Query(*c, "SELECT a FROM t");
  rs->Open();
  EXPECT_EQ(Rows(*rs)[0][0].AsUString(), u"\u20AC");
}

TEST(SQLiteRecordSet, FetchesInBlocks) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(i INTEGER)");
  c->ExecSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
             "INSERT INTO t SELECT i FROM n");
  auto rs = Query(*c, "SELECT i FROM t ORDER BY i");
  rs->Open();
  auto* cmd = static_cast<TSQLiteCommand*>(rs->GetCommand());
  // Open has already fetched the first block, so the list starts with its size before FetchMore is
  // called.
  std::vector<int> blocks{rs->RowsFetched};
  EXPECT_NE(cmd->GetCursorState(), cuFetched);
  while (rs->FetchMore(false)) blocks.push_back(rs->RowsFetched);
  // RowsFetched is the size of the latest block and RecordCount the total. With 60 rows and blocks
  // of 25 the last block holds the remaining 10, and FetchMore then returns false.
  EXPECT_EQ(blocks, (std::vector<int>{25, 25, 10}));
  EXPECT_EQ(rs->RecordCount, 60);
  auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows.back()[0].AsInteger(), 60);
  // Reopened, the statement runs again from its first row.
  rs->Close();
  // The option is changed while the record set is closed, so the next Open reads everything at
  // once.
  rs->SetProp(pkFetchAll, true);
  rs->Open();
  EXPECT_EQ(rs->RecordCount, 60);
  // Read to its end, the statement is released.
  EXPECT_FALSE(cmd->GetPrepared());
  // An empty result.
  auto none = Query(*c, "SELECT i FROM t WHERE i < 0");
  none->Open();
  EXPECT_EQ(none->RecordCount, 0);
  EXPECT_TRUE(Rows(*none).empty());
  // A statement without rows cannot be opened.
  auto ddl = Query(*c, "CREATE TABLE u(x)");
  try {
    ddl->Open();
    FAIL() << "opened";
  } catch (const Exception& e) {
    // Creating a table yields no result set. Open has to say so with its own message instead of
    // showing an empty set.
    EXPECT_STREQ(e.what(), SNotRows);
  }
}

TEST(SQLiteRecordSet, ParametersAndIdentityOfTheUpdatingTable) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE p(id INTEGER PRIMARY KEY, n TEXT)");
  c->ExecSQL("INSERT INTO p(n) VALUES ('a'), ('b'), ('c')");
  auto rs = Query(*c, "SELECT rowid AS r, n FROM p WHERE id >= :low");
  rs->GetCommand()->Params[0]->SetValue(int32_t{2});
  // Set before Open, since the identity field is looked up while the columns are described.
  rs->SetProp(pkUpdatingTable, std::string("p"));
  rs->Open();
  auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1].AsString(), "c");
  ASSERT_NE(rs->GetIdentityField(), nullptr);
  // The column id is not selected, but rowid is the same value for a table with an INTEGER PRIMARY
  // KEY. The identity is therefore found under its alias r.
  EXPECT_EQ(rs->GetIdentityField()->Name, "r");
}

TEST(SQLiteRecordSet, ValuesAsSQLTextAndTypesFromData) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, v)");
  c->ExecSQL("INSERT INTO t VALUES (1, X'01AB'), (2, 'O''Brien'), (3, NULL), (4, 2.5), (5, 7)");
  auto rs = Query(*c, "SELECT v FROM t ORDER BY k", [](TCRRecordSet& r) {
    r.SetProp(pkFetchAsSQLText, true);
    r.SetProp(pkFetchAll, true);
  });
  rs->Open();
  EXPECT_EQ(rs->CRField(0)->DataType, dkWText);
  std::vector<std::string> texts;
  for (auto& row : Rows(*rs)) {
    // In this mode a stored null arrives as the four letters NULL, a text that can be put into
    // SQL, and not as a null Variant.
    EXPECT_FALSE(row[0].IsNull());
    texts.push_back(row[0].AsString());
  }
  // The loop that follows puts each text back into a statement and compares both sides through
  // quote(), because a plain NULL = NULL is not true in SQL.
  EXPECT_EQ(texts, (std::vector<std::string>{"X'01AB'", "'O''Brien'", "NULL", "2.5", "7"}));
  // Each text is SQLite's own literal of the value.
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Raw(*c, "SELECT quote(v) = quote(" + texts[i] + ") FROM t WHERE k = " +
                          std::to_string(i + 1)),
              "1");

  auto detect = Query(*c, "SELECT CASE WHEN k > 2 THEN k END AS late FROM t ORDER BY k",
                      [](TCRRecordSet& r) { r.SetProp(pkDetectTypesFromData, true); });
  detect->Open();
  // The first two rows give NULL for this column, so the type has to come from the third row,
  // where k is 3. The rows passed over during the search must still be delivered afterwards.
  EXPECT_EQ(detect->CRField(0)->DBType, ltInteger);
  auto values = Rows(*detect);
  ASSERT_EQ(values.size(), 5u);  // read from the first row after the detection
  EXPECT_TRUE(values[0][0].IsNull());
  EXPECT_EQ(values[2][0].AsInteger(), 3);
}

// With pkValuesAsStored every value of a column without a typed origin keeps its storage
// class, whatever the first row or the first arm of a compound statement held; without it the
// column takes one kind.
TEST(SQLiteRecordSet, ValuesAsStoredKeepTheirStorageClass) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, r REAL, v)");
  // 9007199254740993 is 2 to the 53rd plus 1, the first whole number a double cannot hold. If the
  // value passed through a double on its way, the last digit would change.
  c->ExecSQL("INSERT INTO t VALUES (9007199254740993, 0.1, NULL), (2, 2.75, 'text')");
  const std::string sql =
      "SELECT k, r, coalesce(v, 1.5) AS e FROM t UNION ALL SELECT 10000000000, 'a', X'01AB'";
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    auto rs = Query(*c, sql, [stored](TCRRecordSet& r) {
      r.SetProp(pkValuesAsStored, stored);
      r.SetProp(pkFetchAll, true);
    });
    rs->Open();
    auto rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 3u);
    if (!stored) {
      EXPECT_EQ(rs->CRField(0)->DataType, dkInteger);  // the declared INTEGER, 32 bits
      // The declared INTEGER gives a 32-bit field, and 10000000000 - 2 * 4294967296 leaves
      // 1410065408. With the values kept as stored, the same cell is read in full below.
      EXPECT_EQ(rows[2][0].AsInt64(), 1410065408);
      continue;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rs->CRField(i)->DataType, dkVariant);
    EXPECT_EQ(rows[0][0].VType(), varInt64);
    EXPECT_EQ(rows[0][0].AsInt64(), 9007199254740993);
    EXPECT_EQ(rows[2][0].AsInt64(), 10000000000);
    EXPECT_EQ(rows[0][1].VType(), varDouble);
    // The comparison is exact on purpose: the stored double must come back bit for bit, which a
    // detour through text might not give.
    EXPECT_EQ(rows[0][1].AsDouble(), 0.1);
    EXPECT_EQ(rows[2][1].AsString(), "a");
    EXPECT_EQ(rows[0][2].AsDouble(), 1.5);
    EXPECT_EQ(rows[1][2].AsString(), "text");
    EXPECT_EQ(VarArrayToBytes(rows[2][2]), (TBytes{0x01, 0xAB}));
  }
}

// Counts its calls: how many times a statement calling it per row has run.
void Tick(sqlite3_context* context, int, sqlite3_value**) {
  // The counter comes in through the user-data pointer that was given to sqlite3_create_function.
  // The new count is also the result, so the values read later tell which run they belong to.
  int* calls = static_cast<int*>(sqlite3_user_data(context));
  sqlite3_result_int(context, ++*calls);
}

TEST(SQLiteRecordSet, TypesFromDataRunTheStatementOnce) {
  auto c = OpenMemory();
  int calls = 0;
  ASSERT_EQ(sqlite3_create_function(c->GetAPI().DatabaseHandle, "tick", 0, SQLITE_UTF8, &calls,
                                    Tick, nullptr, nullptr),
            SQLITE_OK);
  c->ExecSQL("CREATE TABLE t(k INTEGER)");
  c->ExecSQL("INSERT INTO t VALUES (1), (2), (3)");
  // The function is called once for each of the three rows, so one run adds 3 to the counter. The
  // first run sums 1 + 2 + 3 = 6, a second one 4 + 5 + 6 = 15.
  const std::string aggregate = "SELECT COUNT(*) AS n, SUM(k * 0 + tick()) AS s FROM t";
  auto detecting = [](bool onExecute) {
    return [onExecute](TCRRecordSet& r) {
      r.SetProp(pkDetectTypesFromData, true);
      r.SetProp(pkDetectTypesOnExecute, onExecute);
      r.SetProp(pkFetchAll, true);
    };
  };
  struct Case {
    bool prepare;
    bool onExecute;
    // Detection needs a run of its own in one case: when the record set is prepared and has to
    // describe its columns before it is executed. In the others it uses the rows of the execution
    // itself, so nothing runs twice.
    int callsAfterPrepare;  // the detection's own run, when it has one
  } cases[] = {{true, false, 3}, {true, true, 0}, {false, false, 0}, {false, true, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.prepare) + std::to_string(k.onExecute));
    calls = 0;
    auto rs = Query(*c, aggregate, detecting(k.onExecute));
    if (k.prepare) rs->Prepare();
    EXPECT_EQ(calls, k.callsAfterPrepare);
    if (k.prepare && !k.onExecute) {
      EXPECT_EQ(rs->CRField(0)->DBType, ltInteger);  // described before it runs
      EXPECT_EQ(rs->CRField(1)->DBType, ltInteger);
    }
    rs->Open();
    // Opening must add exactly one run of three calls, whatever the preparation did.
    EXPECT_EQ(calls, k.callsAfterPrepare + 3);
    EXPECT_EQ(rs->CRField(0)->DBType, ltInteger);
    EXPECT_EQ(rs->CRField(1)->DBType, ltInteger);
    auto rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInteger(), 3);
    // After a detecting run the expected sum is 3 * 3 + 6 = 15, otherwise 0 + 6. The rows
    // therefore come from the run made by Open and are not left over from the detection.
    EXPECT_EQ(rows[0][1].AsInteger(), 3 * k.callsAfterPrepare + 6);  // the values of the run read
  }

  // Kinds as a detection of its own run finds them: a NULL in the first row, no rows at all,
  // parameters, values of several storage classes.
  const std::vector<std::string> queries = {
      "SELECT CASE WHEN k > 2 THEN k END AS late, k || 'x' AS txt FROM t ORDER BY k",
      "SELECT k + 0.5 AS r, X'01' AS b, NULL AS z FROM t",
      "SELECT SUM(k) AS s FROM t WHERE k > 5",
      "SELECT k + 1 AS e FROM t WHERE k > 5",
      "SELECT :p AS p, k FROM t"};
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    std::vector<std::vector<std::string>> kinds;
    std::vector<std::vector<std::vector<Variant>>> values;
    for (bool onExecute : {false, true}) {
      auto rs = Query(*c, sql, detecting(onExecute));
      rs->Prepare();
      if (rs->GetCommand()->Params.Count() > 0) {
        // Described again with the value, as a caller binding after the preparation does.
        rs->GetCommand()->Params[0]->SetValue(int32_t{7});
        // The fields were described while the parameter had no value. They are cleared and
        // described again, because the kind of a column that is just :p depends on what is bound
        // to it.
        rs->ClearFields();
        rs->InternalInitFields();
      }
      rs->Open();
      std::vector<std::string> k;
      for (int i = 0; i < rs->FieldDescs->Count(); ++i)
        k.push_back(std::to_string(rs->CRField(i)->DBType) + "/" +
                    std::to_string(rs->CRField(i)->DataType) + "/" +
                    std::to_string(rs->CRField(i)->Length));
      kinds.push_back(k);
      values.push_back(Rows(*rs));
    }
    // Both ways must agree on type, kind and length of each column, although one looks at the data
    // before the execution and the other during it.
    EXPECT_EQ(kinds[0], kinds[1]);
    ASSERT_EQ(values[0].size(), values[1].size());
    for (size_t r = 0; r < values[0].size(); ++r)
      for (size_t i = 0; i < values[0][r].size(); ++i) {
        const Variant& a = values[0][r][i];
        const Variant& b = values[1][r][i];
        ASSERT_EQ(a.VType(), b.VType()) << r << "," << i;
        // Byte arrays are checked by their type alone; the text comparison is for plain values.
        if (!a.IsNull() && (a.VType() & varArray) == 0) {
          EXPECT_EQ(a.AsString(), b.AsString()) << r << "," << i;
        }
      }
  }
}

TEST(SQLiteRecordSet, DateTextsThatAreNoDatesAreReported) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE d(x DATE)");
  // The column is declared DATE, but SQLite accepts any value in it. Three of the four rows can be
  // read as a date; the last cannot, and since everything is fetched at opening, Open itself
  // raises.
  c->ExecSQL("INSERT INTO d VALUES ('2024-02-29'), (2460000.5), (1700000000), ('no date')");
  auto rs = Query(*c, "SELECT x FROM d", [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  try {
    rs->Open();
    FAIL() << "opened";
  } catch (const EConvertError& e) {
    // The message must contain the offending text, so that the bad value can be found in the data.
    EXPECT_NE(std::string(e.what()).find("no date"), std::string::npos) << e.what();
  }
  auto good = Query(*c, "SELECT x FROM d WHERE rowid < 4");
  good->Open();
  auto rows = Rows(*good);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].AsDateTime(), EncodeDate(2024, 2, 29));
  // A real number in a date column is a Julian day, an integer Unix seconds, as SQLite's date()
  // reads them.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", rows[1][0].AsDateTime()),
            Raw(*c, "SELECT date(2460000.5)"));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", rows[2][0].AsDateTime()),
            Raw(*c, "SELECT date(1700000000, 'unixepoch')"));
}


// A readable form of parsed members: columns as name:type(length,scale)[flags]=default, then
// constraints as kind name(columns, DESC marked with -).
std::string Describe(const TTableMembers& m) {
  std::string s;
  for (const TColumnInfo& c : m.Columns) {
    s += c.Name + ":" + c.DataType;
    // A length or scale of -1 means that the declaration gave none. VARCHAR(40) therefore prints
    // as (40,-1), and a type without brackets prints nothing here.
    if (c.Length != -1 || c.Scale != -1)
      s += "(" + std::to_string(c.Length) + "," + std::to_string(c.Scale) + ")";
    if (c.AutoIncrement) s += "[auto]";
    if (c.NotNull) s += "[nn]";
    if (!c.DefaultValue.empty()) s += "=" + c.DefaultValue;
    s += " ";
  }
  s += "|";
  for (const TConstraintInfo& c : m.Constraints) {
    // The kind is printed as its number: 0 for a primary key, 1 for unique, 2 for a check and 3
    // for a foreign key. The column numbers after it are positions in Columns counted from 0, so
    // UNIQUE (a, b DESC) prints as (0-1).
    s += " " + std::to_string(c.Kind) + " " + c.Name + "(";
    for (const TIndexColumnInfo& ic : c.Columns)
      s += (ic.Descending ? "-" : "") + std::to_string(ic.ColumnIndex);
    s += ")";
  }
  return s;
}

TEST(SQLiteMetaData, ParseTableSQLForms) {
  struct Case {
    std::string sql;
    // The name is returned as it was written, with its quotes or brackets. Code that needs the
    // plain name has to unquote it.
    std::string table;  // the name read
    // Constraint names are built from the table and column names in lower case, even where the
    // text gives one: my_pk becomes pk_t. A single INTEGER key column is marked [auto], whether
    // the key stands at the column or at the end; a key of two columns is not. CHECK and
    // REFERENCES written at a column add no entry, while those written for the table do.
    std::string members;
  } cases[] = {
      {"CREATE TABLE Items (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL DEFAULT 'x', "
       "price NUMERIC(10,2))",
       "Items",
       "id:INTEGER[auto] name:VARCHAR(40,-1)[nn]='x' price:NUMERIC(10,2) | 0 pk_items(0)"},
      {"CREATE TABLE T(a INT, b TEXT, UNIQUE (a, b DESC))", "T",
       "a:INT b:TEXT | 1 u_t_a_b(0-1)"},
      {"CREATE TABLE IF NOT EXISTS \"t\"(k INTEGER, PRIMARY KEY (k))", "\"t\"",
       "k:INTEGER[auto] | 0 pk_t(0)"},
      {"CREATE TABLE t(a INTEGER, b INTEGER, PRIMARY KEY (a, b))", "t",
       "a:INTEGER b:INTEGER | 0 pk_t(01)"},
      {"CREATE TABLE t(id INTEGER, CONSTRAINT my_pk PRIMARY KEY (id))", "t",
       "id:INTEGER[auto] | 0 pk_t(0)"},
      {"CREATE TABLE t(u UNSIGNED BIG INT, s TEXT COLLATE NOCASE, d DECIMAL(8, 3))", "t",
       "u:UNSIGNED BIG INT s:TEXT COLLATE NOCASE d:DECIMAL(8,3) |"},
      {"CREATE TEMP TABLE [my t] (`a b` INTEGER PRIMARY KEY AUTOINCREMENT, "
       "c REFERENCES other(id), e CHECK (e > 0) DEFAULT (1 + 2), f DEFAULT -5 NOT NULL, "
       "FOREIGN KEY (c) REFERENCES other(id) ON DELETE CASCADE, CHECK (length(f) > 0), "
       "UNIQUE (e))",
       "[my t]",
       "a b:INTEGER[auto] c: e:=(1+2) f:[nn]=-5 | 0 pk_my t(0) 3 fk_my t_c(1) 2 c_my t_f(3) "
       "1 u_my t_e(2)"},
      {"CREATE TABLE \"O'Hara \"\"q\"\"\"(\"x\"\"y\" TEXT UNIQUE)", "\"O'Hara \"\"q\"\"\"",
       "x\"y:TEXT | 1 u_o'hara \"q\"_x\"y(0)"},
      {"CREATE TABLE t(a AUTOINC, b)", "t", "a:AUTOINC[auto] b: |"},
      {"CREATE TABLE t(a VARCHAR(10)", "t", "a:VARCHAR(10,-1) |"},
      {"CREATE TABLE t", "t", "|"},
      {"CREATE TABLE", "", "|"},
      {"", "", "|"},
  };
  for (const Case& k : cases) {
    std::string table;
    TTableMembers members;
    // A text that breaks off is no error for the parser: it returns what it has read so far.
    // CREATE TABLE alone gives an empty name and no members, and a missing last bracket still
    // gives the column before it.
    TSQLiteMetaData::ParseTableSQL(k.sql, table, members);
    EXPECT_EQ(table, k.table) << k.sql;
    EXPECT_EQ(Describe(members), k.members) << k.sql;
  }
  // A column list alone, with the table name given.
  std::string table = "Given";
  TTableMembers members;
  TSQLiteMetaData::ParseTableSQL("(a INTEGER PRIMARY KEY, b)", table, members);
  // The text has no table name, so the given one is used to build the name of the key, again in
  // lower case.
  EXPECT_EQ(Describe(members), "a:INTEGER[auto] b: | 0 pk_given(0)");
}

// Every table SQLite accepts parses into the columns SQLite itself reports.
TEST(SQLiteMetaData, ParsedColumnsAgreeWithSQLite) {
  auto c = OpenMemory();
  const char* tables[] = {
      ("CREATE TABLE a1(id INTEGER PRIMARY KEY, n VARCHAR(40) NOT NULL DEFAULT 'x', "
       "p NUMERIC(10,2))"),
      "CREATE TABLE a2(x, y TEXT COLLATE NOCASE, z BLOB, PRIMARY KEY (x, y), UNIQUE (z))",
      "CREATE TABLE \"a 3\"([b c] INT CHECK (\"b c\" > 0), `d` REAL DEFAULT (0.5))",
  };
  for (const char* sql : tables) {
    c->ExecSQL(sql);
    std::string table;
    TTableMembers members;
    TSQLiteMetaData::ParseTableSQL(sql, table, members);
    const std::string plain = SQLiteInfo().UnQuote(table);
    // The column notnull is quoted because NOTNULL is an operator in SQLite's grammar.
    auto rows = Select(*c, "SELECT name, \"notnull\" FROM pragma_table_info('" + plain + "')");
    ASSERT_EQ(rows.size(), members.Columns.size()) << sql;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0].AsString(), members.Columns[i].Name) << sql;
      EXPECT_EQ(rows[i][1].AsInteger(), members.Columns[i].NotNull) << sql;
    }
  }
}

namespace {
std::vector<std::string> Column(TData& data, int field) {
  // Fields count from 1, as in GetFieldValue. A null is returned as "<null>", so the expected
  // lists can tell it from an empty text.
  std::vector<std::string> out;
  TDataHelper helper(&data);
  helper.AllocBuffer();
  data.SetToBegin();
  while (helper.NextRecord()) out.push_back(VarToStrDef(helper.GetFieldValue(field), "<null>"));
  return out;
}
}  // namespace

TEST(SQLiteMetaData, KindsForNamesWithQuotesAndApostrophes) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE \"O'Hara \"\"q\"\"\"(id INTEGER PRIMARY KEY, "
             "\"it's\" VARCHAR(20) NOT NULL DEFAULT 'a''b', amount NUMERIC(10,2), "
             "CONSTRAINT uq UNIQUE (\"it's\" DESC, amount))");
  c->ExecSQL("CREATE INDEX \"ix'1\" ON \"O'Hara \"\"q\"\"\"(amount, id)");
  c->ExecSQL("CREATE TABLE plain(x)");
  c->ExecSQL("CREATE VIEW v AS SELECT x FROM plain");
  auto md = c->NewMetaData();
  const std::string name = "O'Hara \"q\"";

  // The result is not freed here and is read before the next OpenMetaData call. The pointers are
  // simply replaced when the next result is opened.
  TData* kinds = md->OpenMetaData(c.get(), nullptr, "MetaDataKinds", {});
  EXPECT_EQ(Column(*kinds, 1),
            (std::vector<std::string>{"MetaDataKinds", "Restrictions", "Tables", "Columns",
                                      "Indexes", "IndexColumns", "Constraints",
                                      "ConstraintColumns"}));

  TData* tables = md->OpenMetaData(c.get(), nullptr, "Tables", {});
  EXPECT_EQ(Column(*tables, 3), (std::vector<std::string>{name, "plain", "v"}));
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_NAME=" + name});
  EXPECT_EQ(Column(*tables, 3), (std::vector<std::string>{name}));
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_TYPE=VIEW"});
  EXPECT_EQ(Column(*tables, 3), (std::vector<std::string>{"v"}));
  // The type is stored as view and was found with the restriction VIEW, so this restriction
  // ignores case. Asking for index gives nothing, since this kind lists tables and views.
  EXPECT_EQ(Column(*tables, 4), (std::vector<std::string>{"view"}));
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_TYPE=index"});
  EXPECT_TRUE(Column(*tables, 3).empty());
  // A name written quoted, as SQL would write it, finds the same table.
  tables = md->OpenMetaData(c.get(), nullptr, "Tables",
                            {"TABLE_NAME=\"O'Hara \"\"q\"\"\""});
  EXPECT_EQ(Column(*tables, 3), (std::vector<std::string>{name}));

  TData* columns = md->OpenMetaData(c.get(), nullptr, "Columns", {"TABLE_NAME=" + name});
  EXPECT_EQ(Column(*columns, 4), (std::vector<std::string>{"id", "it's", "amount"}));
  EXPECT_EQ(Column(*columns, 5), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Column(*columns, 6), (std::vector<std::string>{"INTEGER", "VARCHAR", "NUMERIC"}));
  // Fields 7 to 9 take the declared type apart: the length of a text type goes into field 7, the
  // precision and scale of a numeric type into 8 and 9. VARCHAR(20) fills the first, NUMERIC(10,2)
  // the other two, and INTEGER none.
  EXPECT_EQ(Column(*columns, 7), (std::vector<std::string>{"<null>", "20", "<null>"}));
  EXPECT_EQ(Column(*columns, 8), (std::vector<std::string>{"<null>", "<null>", "10"}));
  EXPECT_EQ(Column(*columns, 9), (std::vector<std::string>{"<null>", "<null>", "2"}));
  // Field 10 says whether a column may be null. The id gives 1 although it is the primary key,
  // because NOT NULL is not written at it.
  EXPECT_EQ(Column(*columns, 10), (std::vector<std::string>{"1", "0", "1"}));
  // The default is returned as the SQL literal from the declaration, with its outer quotes and the
  // doubled apostrophe, so it can be put into a statement as it is.
  EXPECT_EQ(Column(*columns, 11), (std::vector<std::string>{"<null>", "'a''b'", "<null>"}));
  EXPECT_EQ(Column(*columns, 12), (std::vector<std::string>{"1", "0", "0"}));
  columns = md->OpenMetaData(c.get(), nullptr, "Columns",
                             {"TABLE_NAME=" + name, "COLUMN_NAME=IT'S"});
  EXPECT_EQ(Column(*columns, 4), (std::vector<std::string>{"it's"}));
  try {
    md->OpenMetaData(c.get(), nullptr, "Columns", {});
    FAIL() << "no restriction";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TABLE_NAME restriction must be set");
  }

  TData* indexes = md->OpenMetaData(c.get(), nullptr, "Indexes", {"TABLE_NAME=" + name});
  auto indexNames = Column(*indexes, 6);
  // The order in which the indexes are listed is not part of this check, so the names are sorted
  // before the comparison.
  std::sort(indexNames.begin(), indexNames.end());
  EXPECT_EQ(indexNames,
            (std::vector<std::string>{"ix'1", "sqlite_autoindex_O'Hara \"q\"_1"}));
  TData* indexColumns = md->OpenMetaData(c.get(), nullptr, "IndexColumns",
                                         {"TABLE_NAME=" + name, "INDEX_NAME=ix'1"});
  EXPECT_EQ(Column(*indexColumns, 7), (std::vector<std::string>{"amount", "id"}));
  EXPECT_EQ(Column(*indexColumns, 8), (std::vector<std::string>{"1", "2"}));
  // The restriction leaves the index that SQLite made for the UNIQUE constraint, since ix'1 was
  // created without UNIQUE. Its columns come in the order of the constraint.
  indexColumns = md->OpenMetaData(c.get(), nullptr, "IndexColumns",
                                  {"TABLE_NAME=" + name, "UNIQUE=1"});
  EXPECT_EQ(Column(*indexColumns, 7), (std::vector<std::string>{"it's", "amount"}));

  TData* constraints = md->OpenMetaData(c.get(), nullptr, "Constraints", {"TABLE_NAME=" + name});
  // The names are the ones ParseTableSQL builds, not the uq written in the statement. A
  // CONSTRAINT_NAME restriction, as used below, has to give the built name.
  EXPECT_EQ(Column(*constraints, 4),
            (std::vector<std::string>{"pk_o'hara \"q\"", "u_o'hara \"q\"_it's_amount"}));
  EXPECT_EQ(Column(*constraints, 5), (std::vector<std::string>{"PRIMARY KEY", "UNIQUE"}));
  TData* constraintColumns =
      md->OpenMetaData(c.get(), nullptr, "ConstraintColumns",
                       {"TABLE_NAME=" + name, "CONSTRAINT_NAME=u_o'hara \"q\"_it's_amount"});
  EXPECT_EQ(Column(*constraintColumns, 5), (std::vector<std::string>{"it's", "amount"}));
  EXPECT_EQ(Column(*constraintColumns, 6), (std::vector<std::string>{"1", "2"}));
  EXPECT_THROW(md->OpenMetaData(c.get(), nullptr, "Procedures", {}), Exception);
  // A restriction is a value, never SQL.
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_NAME=x') OR 1=1 --"});
  EXPECT_TRUE(Column(*tables, 3).empty());
}

TEST(SQLiteLoader, PeriodicCommits) {
  const std::string path = TempDbPath("loader");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, true);
  c->Connect("");
  c->ExecSQL("CREATE TABLE t(a INTEGER, b TEXT)");
  // With 0 the whole load is one transaction; with 100 the loader commits after each hundred rows.
  for (int perCommit : {0, 100}) {
    c->ExecSQL("DELETE FROM t");
    auto loader = c->NewLoader();
    loader->SetConnection(c.get());
    loader->TableName = "t";
    for (const char* name : {"a", "b"}) {
      TCRLoaderColumn* column = loader->AddColumn();
      column->Name = name;
      column->SetDataType(std::string(name) == "a" ? dkInteger : dkVarChar);
    }
    loader->SetProp(pkAutoTransactions, true);
    loader->SetProp(pkRowsPerCommit, int32_t{perCommit});
    loader->Prepare();
    // Stays at -1 if the other connection cannot read the table, so a failed query is not mistaken
    // for a count of 0.
    int committedAt150 = -1;
    for (int row = 1; row <= 250; ++row) {
      // Columns count from 0 and rows from 1.
      loader->PutColumnData(0, row, int32_t{row});
      loader->PutColumnData(1, row, std::string("r") + std::to_string(row));
      if (row == 151) {
        // Another connection sees what has been committed so far.
        sqlite3* other = nullptr;
        sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(other, "SELECT count(*) FROM t", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) committedAt150 = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(other);
      }
    }
    loader->Finish();
    loader->Unprepare();
    // At row 151 a load in steps of 100 has committed once, so the other connection sees 100 rows;
    // the 51 after them are still pending. Without steps nothing is visible before Finish.
    EXPECT_EQ(committedAt150, perCommit == 100 ? 100 : 0) << perCommit;
    // The sum of 1 to 250 is 250 * 251 / 2 = 31375. The largest b is r99 because texts are
    // compared character by character, and the 9 after the r beats the 2 of r250.
    EXPECT_EQ(Raw(*c, "SELECT count(*) || ' ' || sum(a) || ' ' || max(b) FROM t"),
              "250 31375 r99");
    EXPECT_EQ(Raw(*c, "SELECT group_concat(DISTINCT typeof(a) || typeof(b)) FROM t"),
              "integertext");
    EXPECT_EQ(sqlite3_get_autocommit(c->GetAPI().DatabaseHandle), 1);
  }
  c->Disconnect();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// Descriptors of this process that name the file.
int OpenDescriptorsOf(const std::string& path) {
  // Each entry in /proc/self/fd is a link to the file that the descriptor has open, so this works
  // on Linux and sees the first 1024 descriptors. The given path must be absolute and free of
  // symbolic links, because that is how the links name the file.
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    // A number that is not open has no link, and readlink reports an error for it.
    if (n <= 0) continue;
    // readlink does not end the text with a zero; the size passed above leaves room for it.
    target[n] = '\0';
    if (path == target) ++count;
  }
  return count;
}

TEST(SQLiteConnection, DisconnectWithAnOpenStatementReportsItAndStillReleasesTheFile) {
  const std::string path = TempDbPath("busyclose");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, true);
  c->Connect("");
  c->ExecSQL(
      "CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 100) INSERT INTO t SELECT i FROM n");
  char real[4096];
  // The temporary directory may itself be reached through a symbolic link. Without the resolved
  // name no descriptor would match, and the final check for 0 would pass without proving anything.
  ASSERT_NE(::realpath(path.c_str(), real), nullptr);
  // Read in blocks of ten: the statement stays open after the first block.
  auto rs = Query(*c, "SELECT a FROM t", [](TCRRecordSet& r) { r.SetProp(pkFetchRows, 10); });
  rs->Open();
  // SQLite reports a database with unfinished statements as busy. Disconnect passes that on as an
  // error, but the connection must count as closed afterwards all the same.
  EXPECT_THROW(c->Disconnect(), ESQLiteError);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_GT(OpenDescriptorsOf(real), 0);  // the statement still holds the database
  // Destroying the record set ends the last statement, and with it goes the last use of the
  // database file.
  rs.reset();
  EXPECT_EQ(OpenDescriptorsOf(real), 0);
  std::remove(path.c_str());
}


// Fetched memos and byte blobs are kept on the string heap, not as a blob object each; every
// reader of the record set must see the same values as through blob objects: Variants, nulls,
// copies of records, a blob asked for, a change through the data layer, a local sort.
TEST(SQLiteRecordSet, FetchedBlobValuesOnTheHeapReadAsBlobObjects) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, x TEXT, y BLOB)");
  const std::string large(100000, 'q');  // past the heap's small buffers
  c->ExecSQL("INSERT INTO t VALUES (1, 'b', X'00FF'), (2, NULL, NULL), (3, '', X''), "
             "(4, 'h\xC3\xA9llo', X'41'), (5, '" + large + "', X'0102'), (6, 'a', 7)");
  auto rs = Query(*c, "SELECT k, x, y FROM t ORDER BY k",
                  [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  rs->Open();
  const TFieldDesc& x = *rs->FieldDescs->Items(1);
  const TFieldDesc& y = *rs->FieldDescs->Items(2);
  ASSERT_EQ(x.DataType, dkText);
  ASSERT_EQ(y.DataType, dkBlob);
  // These addresses point into the record set's own memory and are valid while it stays open and
  // its items stay in place.
  std::vector<uint8_t*> records;
  for (TItemHeader* item = rs->FirstItem; item != nullptr; item = item->Next)
    records.push_back(TMemData::ItemRecord(item));
  ASSERT_EQ(records.size(), 6u);
  for (uint8_t* r : records) {
    // Nulls and empty values are held in the same heap form as the others, so all six rows must
    // pass in both columns.
    EXPECT_TRUE(IsHeapValueCell(r + x.DataOffset));
    EXPECT_TRUE(IsHeapValueCell(r + y.DataOffset));
  }
  auto text = [&](int row) {
    Variant v;
    rs->GetFieldAsVariant(x, records[static_cast<size_t>(row)], v, false);
    return v.IsNull() ? std::string("NULL") : v.AsString();
  };
  auto bytes = [&](int row) {
    Variant v;
    rs->GetFieldAsVariant(y, records[static_cast<size_t>(row)], v, false);
    if (v.IsNull()) return std::string("NULL");
    const std::span<const uint8_t> b = VarArrayBytes(v);
    // The string is built from the range of bytes, so zero bytes are kept.
    return std::string(b.begin(), b.end());
  };
  const std::vector<std::string> texts = {"b", "NULL", "", "h\xC3\xA9llo", large, "a"};
  // The last row stores the integer 7 in the BLOB column; it is read as the single byte of the
  // character 7.
  const std::vector<std::string> blobs = {std::string("\x00\xFF", 2), "NULL", "", "A",
                                          "\x01\x02", "7"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(text(i), texts[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(bytes(i), blobs[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(rs->GetNull(x, records[static_cast<size_t>(i)]), i == 1) << i;
  }
  // A blob asked for holds the value and takes the value's place; NULL is an empty null blob.
  TBlob* blob = rs->GetBlob(x, records[0]);
  // Asking for a blob changes the record: the cell now refers to the blob object and no longer to
  // the heap text. Code that kept the cell's old content across this call would hold a stale
  // value.
  EXPECT_FALSE(IsHeapValueCell(records[0] + x.DataOffset));
  EXPECT_EQ(blob->GetAsString(), "b");
  EXPECT_FALSE(blob->IsNull());
  EXPECT_EQ(rs->GetBlob(x, records[0]), blob);  // the same object the second time
  EXPECT_TRUE(rs->GetBlob(x, records[1])->IsNull());
  EXPECT_EQ(rs->GetBlob(y, records[4])->GetAsString(), "\x01\x02");
  EXPECT_EQ(text(0), "b");
  EXPECT_TRUE(rs->GetNull(x, records[1]));

  // Written through the data layer: the new value, the other rows untouched.
  rs->PutFieldAsVariant(x, records[5], Variant(std::string("changed")));
  EXPECT_EQ(text(5), "changed");
  rs->SetNull(x, records[3], true);
  EXPECT_TRUE(rs->GetNull(x, records[3]));
  EXPECT_EQ(text(3), "NULL");
  EXPECT_EQ(text(4), large);

  // A record copied out (an editor's buffer, a reader's) shares the item's blob object.
  const auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 6u);
  // Reading through TDataHelper copies each record, and the copying turned the heap values into
  // blob objects that the item and the copy share.
  for (uint8_t* r : records) EXPECT_FALSE(IsHeapValueCell(r + x.DataOffset));
  EXPECT_EQ(rows[4][1].AsString(), large);
  EXPECT_TRUE(rows[3][1].IsNull());
  EXPECT_EQ(rows[5][1].AsString(), "changed");
  rs->Close();

  // A local sort compares the values as they lie (heap values and blob objects mixed).
  auto sorted = Query(*c, "SELECT k, x FROM t ORDER BY k",
                      [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  sorted->Open();
  const TFieldDesc& sx = *sorted->FieldDescs->Items(1);
  TItemHeader* first = sorted->FirstItem;
  // One value becomes a blob object, and its text changes from b to c, while the other cells
  // remain heap values. The sort then has to compare both forms with each other.
  sorted->GetBlob(sx, TMemData::ItemRecord(first))->SetAsString("c");
  sorted->SetIndexFieldNames("x");
  std::vector<int64_t> order;
  for (TItemHeader* item = sorted->FirstItem; item != nullptr; item = item->Next) {
    Variant k;
    const TFieldDesc& key = *sorted->FieldDescs->Items(0);
    sorted->GetFieldAsVariant(key, TMemData::ItemRecord(item), k, false);
    order.push_back(k.AsInt64());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 6, 1, 4, 5}));
  sorted->Close();

  // Read forward only in blocks of two, each block's values given back before the next.
  auto forward = Query(*c, "SELECT x, y FROM t ORDER BY k", [](TCRRecordSet& r) {
    r.SetProp(pkUniDirectional, true);
    r.SetProp(pkFetchRows, 2);
  });
  forward->Open();
  std::vector<std::string> read;
  // A forward-only set does not keep its earlier blocks, so the values must be copied into
  // Variants while their row is current.
  for (const auto& row : Rows(*forward))
    read.push_back(row[0].IsNull() ? "NULL" : row[0].AsString());
  EXPECT_EQ(read, texts);
}

// The record set's per-column plan stores every value as the general per-kind reading does:
// NULLs, blanks, text cut inside a multi-byte character, values of another storage class, the
// widest integers; inline and string-heap text alike.
TEST(SQLiteRecordSet, ReadPlanStoresWhatTheGeneralReadingStores) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, i INTEGER, b BIGINT, r NUMERIC(10,2), m MONEY, f BOOL, "
             "s VARCHAR(1), l VARCHAR(10), d DATE, x TEXT)");
  // Lengths count four bytes a character: s holds 4 bytes inline, l 40 (on the string heap
  // unless strings are inline).
  std::string euros14;
  // Fourteen euro signs take 14 * 3 = 42 bytes, two more than the 40 that column l can hold.
  for (int i = 0; i < 14; ++i) euros14 += "\xE2\x82\xAC";
  // SQLite stores a value that does not fit the declared type as it is, so numeric columns receive
  // text and blobs here and text columns receive blobs. In row 4 the literal is split after the
  // euro sign because the digits that follow would otherwise be read as part of the hex escape.
  c->ExecSQL(
      "INSERT INTO t VALUES "
      "(1, 2147483647, 9223372036854775807, 12.25, 1.5, 1, 'abcd', 'long text', '2024-01-02', 'm'),"
      "(2, -2147483648, -9223372036854775808, -0.5, 0, 0, '', '', '1899-12-30', ''),"
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(4, 'abc', '12x', 'text', '7', 2, 'h\xC3\xA9llo', '\xE2\x82\xAC" "1234567890123456789012345678901234567890', '2000-02-29', 'z'),"
      "(7, 0, 0, 0, 0, 0, '\xE2\x82\xAC\xE2\x82\xAC', '" + euros14 + "', NULL, NULL),"
      "(5, 2.75, 1e30, 3, -1e300, 'yes', 'ab  ', ' lead and trail  ', '0001-01-01', NULL),"
      "(6, X'0102', X'', 1, 2, 0.0, X'41', X'4243', '9999-12-31', X'00')");
  const std::string sql = "SELECT k, i, b, r, m, f, s, l, d, x, k * 2 AS e FROM t ORDER BY k";
  auto render = [&](bool plan, bool inlineStrings) {
    auto rs = Query(*c, sql, [&](TCRRecordSet& r) {
      r.SetProp(pkFetchAll, true);
      r.SetProp(pkStringsInline, inlineStrings);
      r.SetProp(pkKeepLongStrings, true);
      // The switch is set before opening, because the way of reading is chosen for each execution.
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = plan;
    });
    rs->Open();
    std::vector<TDataKind> kinds;
    for (int i = 0; i < rs->FieldDescs->Count(); ++i) kinds.push_back(rs->CRField(i)->DataType);
    return std::make_pair(kinds, RenderedRows(*rs));
  };
  for (bool inlineStrings : {false, true}) {
    const auto general = render(false, inlineStrings);
    const auto planned = render(true, inlineStrings);
    EXPECT_EQ(planned.first, general.first);
    ASSERT_EQ(planned.second.size(), 7u);
    EXPECT_EQ(planned.second, general.second) << "inline strings: " << inlineStrings;
    // Each fast path is met: both kinds of text, and integers, doubles and logicals.
    const std::vector<TDataKind>& k = planned.first;
    EXPECT_EQ(k[1], dkInteger);
    EXPECT_EQ(k[2], dkBigInt);
    EXPECT_EQ(k[3], dkFloat);
    EXPECT_EQ(k[5], dkBoolean);
    EXPECT_EQ(k[6], dkVarChar);
    // Column l moves to the string heap when strings are not inline, and its kind changes with it.
    // The short column s is inline in both runs, so the two runs together cover both forms of
    // text.
    EXPECT_EQ(k[7], inlineStrings ? dkVarChar : dkExtVarChar);
  }
  // The cut keeps whole characters: 'h\u00E9llo' in 4 bytes of room is 'h\u00E9l', two euro
  // signs one, fourteen of them in 40 bytes thirteen.
  const auto rows = render(true, false).second;
  EXPECT_NE(rows[3].find(":h\xC3\xA9l|"), std::string::npos) << rows[3];
  // Two euro signs need 6 bytes and the column has 4, so one sign of 3 bytes remains and the
  // fourth byte is left unused. Index 6 is the row with k = 7, although it was not inserted last.
  EXPECT_NE(rows[6].find(":\xE2\x82\xAC|"), std::string::npos) << rows[6];
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += "\xE2\x82\xAC";
  // Thirteen signs take 39 of the 40 bytes; a fourteenth would be cut after its first byte, so it
  // is dropped whole.
  EXPECT_NE(rows[6].find(":" + thirteen + "|"), std::string::npos) << rows[6];
}

// Every value of a date column reads through the plan as the general reading reads it, or fails
// with the same message: plain dates, the edges of the plain form, and text, numbers and
// date-times the plain form leaves to the general reading.
TEST(SQLiteRecordSet, ReadPlanReadsDatesAsTheGeneralReading) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, d DATE)");
  const std::vector<std::string> values = {
      "'2024-01-02'", "'0100-01-01'", "'9999-12-31'", "'2000-02-29'", "'1899-12-30'",
      "'0099-12-31'", "'2023-02-29'", "'2024-1-2'", "'2024-01-02 10:30:00'",
      "'2024/01/02'", "'45000'", "45000", "45000.75", "'x'", "''", "NULL"};
  for (size_t i = 0; i < values.size(); ++i)
    c->ExecSQL("INSERT INTO t VALUES (" + std::to_string(i) + ", " + values[i] + ")");
  // Each value is read by a query of its own, so one that raises does not hide the others. The
  // result is the value with its type, or the error's message, which lets the comparison cover
  // failures as well.
  auto read = [&](bool plan, size_t k) {
    auto rs = Query(*c, "SELECT d FROM t WHERE k = " + std::to_string(k), [&](TCRRecordSet& r) {
      r.SetProp(pkFetchAll, true);
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = plan;
    });
    try {
      rs->Open();
      EXPECT_EQ(rs->CRField(0)->DataType, dkDate);
      const auto rows = Rows(*rs);
      if (rows.size() != 1) return std::string("rows: ") + std::to_string(rows.size());
      const Variant& v = rows[0][0];
      return v.IsNull() ? std::string("NULL") : std::to_string(v.VType()) + ":" + v.AsString();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (size_t k = 0; k < values.size(); ++k)
    EXPECT_EQ(read(true, k), read(false, k)) << values[k];
  // Two readings that both fail would also be equal. So the first value must read without an
  // error, and the 29th of February 2023 must fail. Searching with rfind from position 0 tests for
  // the prefix.
  EXPECT_EQ(read(true, 0).rfind("error", 0), std::string::npos) << read(true, 0);
  EXPECT_EQ(read(true, 6).rfind("error", 0), 0u) << read(true, 6);  // no such day
}

// The plan is settled per execution: a record set run again with other columns, another
// statement, or the general reading switched on or off, reads each run's own values, in blocks
// of two rows.
TEST(SQLiteRecordSet, ReadPlanFollowsEachExecution) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(i INTEGER, s VARCHAR(40), d DATE, r NUMERIC(8,2));"
             "INSERT INTO t VALUES (1, 'one', '2024-01-02', 1.5), (2, NULL, '1999-12-31', 2.25),"
             "(3, 'three', NULL, NULL), (4, 'four', '2000-02-29', -4)");
  auto rs = c->NewRecordSet();
  rs->SetConnection(c.get());
  rs->SetProp(pkFetchRows, 2);
  rs->SetProp(pkStringsInline, false);
  auto render = [&](const std::string& sql, bool plan) {
    // One record set is used for all the runs, with the switch and the SQL set while it is closed.
    static_cast<TSQLiteRecordSet&>(*rs).UseReadPlan = plan;
    rs->SetSQL(sql);
    rs->Open();
    std::vector<std::string> out = RenderedRows(*rs);
    rs->Close();
    return out;
  };
  // From run to run the same columns change places, disappear and come back, and the plan is
  // switched off and on for the same text. A plan kept from the run before would read a column
  // with the wrong kind or at the wrong offset.
  const std::vector<std::pair<std::string, bool>> runs = {
      {"SELECT i, s, d, r FROM t ORDER BY i", true},
      {"SELECT d, r, s, i FROM t ORDER BY i", true},
      {"SELECT s, i FROM t ORDER BY i", true},
      {"SELECT r, d, i, s, i * 2 AS e FROM t ORDER BY i", false},
      {"SELECT r, d, i, s, i * 2 AS e FROM t ORDER BY i", true},
      {"SELECT i, s, d, r FROM t ORDER BY i", true},
  };
  for (const auto& [sql, plan] : runs) {
    const auto got = render(sql, plan);
    // The reference is a new record set with the general reading that fetches everything at once.
    // It has no earlier run to carry anything over from.
    auto fresh = Query(*c, sql, [](TCRRecordSet& r) {
      r.SetProp(pkFetchAll, true);
      r.SetProp(pkStringsInline, false);
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = false;
    });
    fresh->Open();
    const std::vector<std::string> expected = RenderedRows(*fresh);
    ASSERT_EQ(expected.size(), 4u) << sql;
    EXPECT_EQ(got, expected) << sql << (plan ? " (plan)" : " (general)");
  }
}

}  // namespace
}  // namespace travo
