/*
 * Checks how an SQLite connection turns values into text and bytes, takes its settings, opens,
 * fails, shares its handle and closes, and how transactions run on it. The conversion tests work
 * on the TSQLiteTypes of a link that is never connected, so they need no database. The later tests
 * set properties, connect, run SQL through ExecSQL and read the result back with Raw, confirming
 * some states through sqlite3 calls or the file system. Each test builds its own objects; the
 * process-wide format settings are the exception, changed by one test and put back at its end. The
 * descriptor check reads /proc, so it needs Linux.
 */
#include "sqlite/LiteConnection.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteErrorVirtual.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

using namespace testing;

// A new fixture is built for each test, so a flag set on link, such as UseUnicode, does not reach
// the next one.
class LiteTypesTest : public ::testing::Test {
 protected:
  LiteTypesTest() : link(api) {}
  // Declared before link because members are constructed in declaration order and link's
  // constructor takes api.
  TSQLite3API api;
  TSQLiteHandleConnection link;
  TSQLiteTypes& types() { return link.GetTypes(); }
};

// The flag is a second result beside the storage class: dkTimeStamp and dkTimeStampOffset are both
// stored as text, but only the first reports a date-time.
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
    // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails the
    // second check.
    bool isDateTime = !c.isDateTime;
    EXPECT_EQ(types().GetStorageClass(c.kind, isDateTime), c.storageClass) << c.kind;
    EXPECT_EQ(isDateTime, c.isDateTime) << c.kind;
  }
}

// The mapping is not one to one: varByte gives the signed dkTinyInt just as varShortInt does, and
// strings, varUInt64 and null give dkUnknown. An array counts as bytes only when its elements are
// varByte; varArray with varVariant stays unknown.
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
  // Copies the base timestamp and changes only its zone, given in signed minutes. 330 becomes
  // +05:30, and -45 becomes -00:45, where the sign must survive an hour of zero. Zero minutes
  // write no zone at all. The base fraction of 500000 microseconds appears as .5.
  auto withZone = [&](int32_t minutes) {
    TSQLTimeStampOffset ts = offset;
    SetSQLTimeStampOffsetMinutes(ts, minutes);
    return VarSQLTimeStampOffsetCreate(ts);
  };
  struct Case {
    Variant value;
    TDataKind kind;
    uint16_t digits;
    const char* text;
  } cases[] = {
      {Variant::FromDate(dt), dkDate, 0, "2024-01-02"},
      {Variant::FromDate(dt), dkTime, 0, "03:04:05"},
      {Variant::FromDate(dt), dkTime, 3, "03:04:05.123"},
      // The digits are digits of the second: 123 ms is .123 whatever their number, but six
      // are written in full, as Python's sqlite3 writes microseconds (none for a whole second).
      {Variant::FromDate(dt), dkTime, 6, "03:04:05.123000"},
      {Variant::FromDate(dt), dkDateTime, 6, "2024-01-02 03:04:05.123000"},
      {Variant::FromDate(EncodeDate(2024, 1, 2)), dkDateTime, 6, "2024-01-02 00:00:00"},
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
  // These settings belong to the whole process, so later tests would see the changes if the saved
  // copy were not put back. The loop uses EXPECT, which carries on after a mismatch and still
  // reaches the restore.
  DefaultFormatSettings().TimeSeparator = '.';
  DefaultFormatSettings().DateSeparator = '/';
  for (const Case& c : cases) {
    std::string text;
    types().DateTimeToText(text, c.value, c.kind, c.digits);
    EXPECT_EQ(text, c.text) << c.kind << " " << c.digits;
  }
  DefaultFormatSettings() = saved;
}

// Dates and times are written digit by digit: the texts are FormatDateTime's, from the first
// day to the last, before 1899-12-30 (negative serials) and where milliseconds round up.
TEST_F(LiteTypesTest, DateTimeTextsAreFormatDateTimes) {
  // The third value lies 0.4 ms before the year 10000: 59.9996 seconds rounds to 60.000, which
  // carries through minute, hour, day and year. The last one does the same at an ordinary
  // midnight, with 999.6 ms.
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
  // Sweeps the calendar in steps of about five years, from serial -693593 (0001-01-01) to about
  // 2957003, some four years before the last day of 9999. The fractions in the step move the time
  // of day as well as the date.
  for (int i = 0; i < 2000; ++i) values.push_back(-693593.0 + i * 1826.2113 + i * 0.000123);
  // The same string serves every call, so each conversion must replace the old content, whether
  // longer or shorter, and not append to it.
  std::string text = "left over from the last value";
  for (const TDateTime dt : values) {
    const Variant v = Variant::FromDate(dt);
    types().DateTimeToText(text, v, dkDate, 0);
    EXPECT_EQ(text, FormatDateTime("yyyy-mm-dd", dt)) << dt;
    int y = 0, m = 0, d = 0;
    DecodeDate(dt, y, m, d);
    // DateToText takes the parts directly and is compared only for four-digit years; the value
    // that can round up into the year 10000 is left out here.
    if (y <= 9999) {
      types().DateToText(text, y, m, d);
      EXPECT_EQ(text, FormatDateTime("yyyy-mm-dd", dt)) << dt;
    }
    types().DateTimeToText(text, v, dkTime, 0);
    EXPECT_EQ(text, FormatDateTime("hh':'nn':'ss", dt)) << dt;
    types().DateTimeToText(text, v, dkDateTime, 0);
    EXPECT_EQ(text, FormatDateTime("yyyy-mm-dd hh':'nn':'ss", dt)) << dt;
  }
}

TEST_F(LiteTypesTest, BytesAndTextOfValues) {
  TBytes bytes;
  // SQLITE_STATIC is itself a null pointer, so the order of the checks matters: the array must
  // first change this to SQLITE_TRANSIENT, and only then does reading SQLITE_STATIC after the blob
  // show that the call wrote it.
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
  // SQLITE_STATIC makes SQLite use the caller's buffer without copying, so a blob's bytes must
  // stay valid and unchanged while they are bound. The array's bytes above are marked
  // SQLITE_TRANSIENT, which makes SQLite take its own copy.
  EXPECT_EQ(destructor, SQLITE_STATIC);

  // Narrow and wide text must give the same UTF-8: the single UTF-16 unit 00E9 becomes the two
  // bytes C3 A9.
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
  // Stays on for the rest of the test, so the wide memo and the ill-formed text below are both
  // converted in Unicode mode, while the narrow memo above was read with the default.
  link.UseUnicode = true;
  TRefPtr<TBlob> wideMemo = TBlob::Create(true);
  wideMemo->SetAsWideString(u"Grüße");
  wideMemo->ToVariant(ref);
  types().VariantToText(text, ref);
  EXPECT_EQ(text, "Grüße");
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, whose encoding is EF BF BD.
  types().VariantToText(text, Variant("a\xff"));  // ill-formed UTF-8 is never handed on
  EXPECT_EQ(text, "a\xEF\xBF\xBD");
}

TEST_F(LiteTypesTest, ObjectsThatAreNoBlobCannotBeConverted) {
  // Goes into a Variant by the same ToVariant call as a blob, so the converters must check what
  // the object really is before reading it as one.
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
  // AnsiText is still on here, so this also shows that UseUnicode wins when both are set.
  link.UseUnicode = true;
  EXPECT_TRUE(link.IsUnicodeTextMode());
  EXPECT_EQ(link.EncodeString("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(link.EncodeWideString(u"\u20AC"), "\xE2\x82\xAC");
}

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
    // ASSERT ends the test on a failed GetProp, since v could still hold the previous property's
    // value and make the comparison meaningless.
    ASSERT_TRUE(c->GetProp(k.code, v)) << k.code;
    EXPECT_TRUE(VarSameValue(v, k.expected)) << k.code << ": " << v;
  }
  EXPECT_EQ(c->OpenFlags(), 0x40042);
  // Open mode 2 swaps SQLITE_OPEN_READWRITE (2) for SQLITE_OPEN_READONLY (1) in the lowest digit;
  // the other bits stay as they were.
  c->SetProp(pkOpenMode, int32_t{2});
  c->SetProp(pkCreateDatabase, true);
  // SQLite refuses CREATE with READONLY; a read-only open leaves it out.
  EXPECT_EQ(c->OpenFlags(), 0x40041);
  c->SetProp(pkEnableSharedCache, true);
  // The mask keeps two bits. Before this setting the flags had 0x40000 of the pair, so a result of
  // 0x20000 shows that one bit replaces the other; joining them would give 0x60000.
  EXPECT_EQ(c->OpenFlags() & 0x60000, 0x20000);

  // Setting pkDirect off moves the algorithm to "none chosen".
  c->SetProp(pkDirect, false);
  c->GetProp(pkEncryptionAlgorithm, v);
  EXPECT_EQ(v.AsInteger(), leDefault);

  auto m = OpenMemory();
  EXPECT_EQ(m->GetServerVersionFull(), std::string(sqlite3_libversion()) + " (direct access)");
}

TEST(SQLiteConnection, KeyWithoutAlgorithmFailsBeforeOpening) {
  const std::string path = TempDbPath("nokey");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  // With creation allowed, an attempt to open would leave a file behind. Its absence at the end
  // therefore shows that the key was rejected before SQLite was asked to open anything.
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
  // A usual SQLite build starts with foreign_keys 0 and synchronous 2, so both ones come from the
  // connection's own defaults being applied during Connect.
  EXPECT_EQ(Raw(*c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Raw(*c, "PRAGMA synchronous"), "1");
  EXPECT_EQ(Raw(*c, "PRAGMA read_uncommitted"), "0");
  // SQLite's default comparison is by bytes and would give 0; the 1 depends on the collation
  // registered for this connection.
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
  EXPECT_EQ(c->GetAPI().DatabaseHandle, nullptr);
}

TEST(SQLiteConnection, FailedOpenLeavesNoHandle) {
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, TempDbPath("missing"));  // not created: CreateDatabase is off
  try {
    c->Connect("");
    FAIL() << "connected";
  } catch (const ESQLiteError& e) {
    // The low byte of an extended SQLite code is the primary code, so the mask accepts whichever
    // variant of the open failure is reported.
    EXPECT_EQ(e.ErrorCode & 0xFF, SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(c->GetConnected());
  // sqlite3_open_v2 usually hands out a handle even when it fails, and that handle has to be
  // closed; the connection must not keep it.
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
    // Compared without a mask, so the connection has to report extended codes: 1555 is 19
    // (SQLITE_CONSTRAINT) plus 6 * 256. The message says UNIQUE although the code names the
    // primary key.
    EXPECT_EQ(e.ErrorCode, SQLITE_CONSTRAINT_PRIMARYKEY);  // 1555
    EXPECT_EQ(e.Message, "UNIQUE constraint failed: t.id");
  }
}

// Existing quotes or brackets are dropped when the bare name can stand alone. Keywords and names
// with a dot, space or quote are wrapped, with inner quotes doubled. The dot in a.b is taken as
// part of one name, not as a separator between two.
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

// Both connections use one database handle, so a row the sharer inserts is at once visible to the
// owner. Disconnecting the sharer must only let go of the handle; the owner remains the one to
// close it.
TEST(SQLiteConnection, SharedHandleIsNotClosedByTheSharer) {
  auto owner = OpenMemory();
  owner->ExecSQL("CREATE TABLE t(a); INSERT INTO t VALUES (5)");
  auto sharer = CreateConnection<TSQLiteConnection>();
  sharer->AssignConnect(owner.get());
  EXPECT_TRUE(sharer->GetConnected());
  EXPECT_EQ(sharer->GetAPI().DatabaseHandle, owner->GetAPI().DatabaseHandle);
  EXPECT_EQ(Raw(*sharer, "SELECT a FROM t"), "5");
  sharer->ExecSQL("INSERT INTO t VALUES (6)");
  sharer->Disconnect();
  EXPECT_EQ(Raw(*owner, "SELECT count(*) FROM t"), "2");  // still open
}

TEST(SQLiteTransaction, BeginModesCommitRollbackAndSavepoints) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(a)");
  TCRTransaction& t = *c->GetInternalTransaction();
  t.SetProp(pkIsolationLevel, int32_t{5});
  // A refused isolation level must leave the transaction inactive, so that the same object can be
  // given another level and started.
  EXPECT_THROW(t.StartTransaction(), Exception);
  EXPECT_FALSE(t.GetInTransaction());
  t.SetProp(pkIsolationLevel, int32_t{3});
  t.StartTransaction();
  EXPECT_EQ(Raw(*c, "SELECT 1"), "1");
  // SQLite reports 0 while a transaction is open and 1 outside one, so this confirms the BEGIN
  // independently of the transaction object's own flag.
  EXPECT_EQ(sqlite3_get_autocommit(c->GetAPI().DatabaseHandle), 0);
  c->ExecSQL("INSERT INTO t VALUES (1)");
  t.Savepoint("s1");
  c->ExecSQL("INSERT INTO t VALUES (2)");
  // Undoes row 2 but keeps row 1, which was inserted before the savepoint. Rolling back to a
  // savepoint leaves it in place in SQLite, which is why it can still be released on the next
  // line.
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

// Descriptors of this process that name the file.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  // Probes descriptor numbers 0 to 1023; for a number that is not open, readlink fails and the
  // loop moves on.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink does not terminate its result; the size passed above leaves one byte free for this
    // zero.
    target[n] = '\0';
    // The link holds the resolved path, so the caller must pass an absolute path without symbolic
    // links.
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
  // realpath needs an existing file, so it runs after Connect has created the database.
  ASSERT_NE(::realpath(path.c_str(), real), nullptr);
  // Read in blocks of ten: the statement stays open after the first block.
  auto rs = Query(*c, "SELECT a FROM t", [](TCRRecordSet& r) { r.SetProp(pkFetchRows, 10); });
  rs->Open();
  // The error is reported, yet the connection still counts as disconnected afterwards. With 100
  // rows read in tens, the statement has most of its rows left and keeps the file open.
  EXPECT_THROW(c->Disconnect(), ESQLiteError);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_GT(OpenDescriptorsOf(real), 0);  // the statement still holds the database
  // Destroying the record set ends the last statement, and only then does the descriptor count
  // fall to zero.
  rs.reset();
  EXPECT_EQ(OpenDescriptorsOf(real), 0);
  // Removed only after counting: Linux marks the link of a deleted open file, so an earlier
  // removal would make the path comparison miss it.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace travo
