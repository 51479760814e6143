/*
 * Checks the table of SQLite function pointers: its error texts, what a new table holds, binding
 * to the engine linked into the program, binding to a shared library, and copying between tables.
 * The loading tests create a table, choose the mode or library name, call Load, and then inspect
 * entries by index or call through them. An entry that is not bound raises when called, and
 * MessageOf turns that exception into a text to compare. Where a loaded table has to give real
 * answers, the linked ::sqlite3_* functions are the reference.
 */
#include "sqlite/LiteCallVirtual.h"

#include <gtest/gtest.h>

#include <string>

#include "sqlite/LiteErrorVirtual.h"
#include "sqlite/LiteStaticVirtual.h"

namespace travo {
namespace {

// Returns the message of the Exception the call raises, or a marker sentence if it raises nothing,
// so a missing exception shows up as a text mismatch.
template <class F>
std::string MessageOf(F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.Message;
  }
  return "(nothing raised)";
}

// The known codes are tested next to their neighbours: 26 has a text and 27 has none, 100 and 101
// lie between 99 and 102. Extended codes add multiples of 256 to a primary code, as 266 = 10 +
// 256.
TEST(LiteCallVirtualErrorText, BuiltInTextsAndUnknownCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "not an error"},
      {1, "SQL error or missing database"},
      {5, "The database file is locked"},
      {16, "Database is empty "},
      {21, "Library used incorrectly"},
      {26, "File opened that is not a database file"},
      {100, "sqlite3_step() has another row ready"},
      {101, "sqlite3_step() has finished executing"},
      {262, "SQLite extended error: SQLITE_LOCKED_SHAREDCACHE"},
      {266, "SQLite extended error: SQLITE_IOERR_READ"},
      {3594, "SQLite extended error: SQLITE_IOERR_CHECKRESERVEDLOCK"},
      {5642, "SQLite extended error: SQLITE_IOERR_SEEK"},
      {27, "Unknown error"},
      {99, "Unknown error"},
      {102, "Unknown error"},
      {-1, "Unknown error"},
      {1555, "Unknown error"},
  };
  for (const Case& c : cases) {
    // The string starts filled, so a code for which nothing is written shows as "stale".
    std::string text = "stale";
    TCustomSQLite3API::GetErrorText(c.code, text);
    EXPECT_EQ(text, c.text) << c.code;
  }
  // The extended codes carry the engine's own numbers.
  EXPECT_EQ(TCustomSQLite3API::GetErrorText(SQLITE_IOERR_SHMMAP),
            "SQLite extended error: SQLITE_IOERR_SHMMAP");
  EXPECT_EQ(TCustomSQLite3API::GetErrorText(SQLITE_ABORT_ROLLBACK),
            "SQLite extended error: SQLITE_ABORT_ROLLBACK");
}

TEST(LiteCallVirtualTable, NewTableHoldsOnlyPlaceholdersThatRaise) {
  TSQLite3API api;
  EXPECT_FALSE(api.Loaded());
  EXPECT_FALSE(api.Direct);
  EXPECT_EQ(api.LibraryHandle(), nullptr);
  for (int i = 0; i < TCustomSQLite3API::EntryCount; ++i) {
    EXPECT_TRUE(api.IsEntryPlaceholder(i)) << api.EntryName(i);
    // Placeholder and linked are separate questions: entry 80 answers yes to both, entry 79 is a
    // placeholder and not linked.
    bool key = i >= 80 && i <= 83;
    EXPECT_EQ(api.IsEntryLinked(i), key) << api.EntryName(i);  // key entries: the other stub
  }
  EXPECT_STREQ(api.EntryName(0), "sqlite3_malloc");
  EXPECT_STREQ(api.EntryName(80), "sqlite3_key");
  EXPECT_STREQ(api.EntryName(93), "sqlite3_interrupt");
  EXPECT_FALSE(api.HasColumnMetadata());
  EXPECT_FALSE(api.HasUnchangedColumns());
  EXPECT_EQ(MessageOf([&] { api.sqlite3_libversion(); }), "SQLite function is not linked");
  EXPECT_EQ(MessageOf([&] { api.sqlite3_vtab_config(nullptr, 1, 2); }),
            "SQLite function is not linked");
  std::string encryption = MessageOf([&] { api.sqlite3_rekey_v2(nullptr, "main", "k", 1); });
  EXPECT_EQ(encryption,
            "SQLite DLL that you are using does not support SQLite database encryption. \r"
            "Please download a new DLL or recompile the existing one with encryption support. ");
  // Starting at -5 proves that the 0 is written by the call; there is no database handle to ask
  // here.
  int code = -5;
  api.GetExtendedErrorCode(code);
  EXPECT_EQ(code, 0);
}

TEST(LiteCallVirtualTable, DirectLoadBindsEveryEntryToTheLinkedEngine) {
  TSQLite3API api;
  api.Direct = true;
  api.Load();
  EXPECT_TRUE(api.Loaded());
  // Direct mode opens no library, so a null handle does not mean that the table is unloaded.
  EXPECT_EQ(api.LibraryHandle(), nullptr);
  // Every entry is bound, the key entries to the page codec.
  for (int i = 0; i < TCustomSQLite3API::EntryCount; ++i) {
    EXPECT_TRUE(api.IsEntryLinked(i)) << api.EntryName(i);
    EXPECT_FALSE(api.IsEntryPlaceholder(i)) << api.EntryName(i);
  }
  EXPECT_EQ(api.sqlite3_libversion, &::sqlite3_libversion);
  EXPECT_EQ(api.sqlite3_interrupt, &::sqlite3_interrupt);
  EXPECT_STREQ(api.sqlite3_libversion(), ::sqlite3_libversion());
  EXPECT_TRUE(api.HasColumnMetadata());
  EXPECT_TRUE(api.HasUnchangedColumns());
  api.Load();  // loaded already: nothing happens
  EXPECT_TRUE(api.Loaded());
  api.Unload();
  EXPECT_FALSE(api.Loaded());
  api.Unload();
  EXPECT_FALSE(api.Loaded());
}

TEST(LiteCallVirtualTable, LibraryModeLoadsUnloadsAndLoadsAgain) {
  TSQLite3API api;
  api.Load();  // no name: the system's library
  EXPECT_EQ(api.LibraryName, DefaultSQLiteLibraryName);
  ASSERT_TRUE(api.Loaded());
  EXPECT_NE(api.LibraryHandle(), nullptr);
  EXPECT_TRUE(api.HasColumnMetadata());
  // The comparisons with the linked engine need the system's library to be the same version as
  // that engine.
  EXPECT_EQ(api.sqlite3_libversion_number(), ::sqlite3_libversion_number());
  EXPECT_STREQ(api.sqlite3_libversion(), ::sqlite3_libversion());
  // The distribution's engine has no codec: the key entries keep the encryption placeholder.
  EXPECT_TRUE(api.IsEntryPlaceholder(80));
  EXPECT_TRUE(api.IsEntryLinked(80));

  sqlite3* db = nullptr;
  ASSERT_EQ(api.sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The error readers below ask through this handle, so it must be set before they are called.
  api.DatabaseHandle = db;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(api.sqlite3_prepare_v2(db, "select from", -1, &stmt, nullptr), SQLITE_ERROR);
  EXPECT_EQ(stmt, nullptr);
  EXPECT_EQ(api.GetExtendedErrorCode(), SQLITE_ERROR);
  EXPECT_NE(api.GetErrorMessage().find("syntax error"), std::string::npos);
  // The database is closed through the library that opened it, and before that library is
  // unloaded.
  api.sqlite3_close(db);
  api.DatabaseHandle = nullptr;

  api.Unload();
  EXPECT_FALSE(api.Loaded());
  EXPECT_EQ(api.LibraryHandle(), nullptr);
  // Unload puts the placeholders back, so a late call raises instead of jumping into code that is
  // gone.
  EXPECT_EQ(MessageOf([&] { api.sqlite3_libversion(); }), "SQLite function is not linked");
  api.Load();
  EXPECT_TRUE(api.Loaded());
  EXPECT_STREQ(api.sqlite3_libversion(), ::sqlite3_libversion());
}

TEST(LiteCallVirtualTable, LibraryWithoutTheFunctionsLoadsAndFailsOnlyOnCall) {
  TSQLite3API api;
  api.LibraryName = "libc.so.6";  // loadable, but holds no SQLite function
  api.Load();
  EXPECT_TRUE(api.Loaded());
  EXPECT_FALSE(api.HasColumnMetadata());
  EXPECT_FALSE(api.IsEntryLinked(1));
  EXPECT_EQ(MessageOf([&] { api.sqlite3_open(":memory:", nullptr); }),
            "SQLite function is not linked");
}

TEST(LiteCallVirtualTable, MissingLibraryRaisesAndLeavesTheTableLoadable) {
  TSQLite3API api;
  api.LibraryName = "/nonexistent/libsqlite3-missing.so";
  EXPECT_EQ(MessageOf([&] { api.Load(); }),
            "Cannot load client library: /nonexistent/libsqlite3-missing.so");
  EXPECT_FALSE(api.Loaded());
  api.LibraryName.clear();
  api.Load();
  EXPECT_TRUE(api.Loaded());
}

TEST(LiteCallVirtualTable, AssignCopiesEntriesAndTheHandleOnlyFromAFullTable) {
  // This address is compared and never dereferenced.
  auto fake = reinterpret_cast<sqlite3*>(static_cast<uintptr_t>(0x1000));
  TCustomSQLite3API plain;
  plain.Direct = true;
  plain.Load();
  TSQLite3API target;
  target.DatabaseHandle = fake;
  // The source is the base type, so the target keeps its own handle; below, a TSQLite3API source
  // overwrites it even with null.
  target.Assign(plain);
  EXPECT_EQ(target.DatabaseHandle, fake);
  EXPECT_EQ(target.sqlite3_step, &::sqlite3_step);
  EXPECT_FALSE(target.Loaded());  // only the entries are copied

  TSQLite3API source;
  source.DatabaseHandle = nullptr;
  target.Assign(source);  // source holds placeholders and no database
  EXPECT_EQ(target.DatabaseHandle, nullptr);
  EXPECT_FALSE(target.IsEntryLinked(12));
}

}  // namespace
}  // namespace travo
