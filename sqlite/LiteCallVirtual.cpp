/*
 * Fills a table of function pointers, one per SQLite function, from either the linked engine or a
 * library opened with dlopen. The macro list in the header is expanded here into the names, the
 * resets, the symbol lookups, the copying and the tests, so they all share one order. Load and
 * Unload change the binding under a process-wide lock, while calls through the entries take no
 * lock. Until Load succeeds, an entry that Assign has not filled raises when called. The second
 * class adds a database handle and reads error codes and messages through the same entries.
 */
#include "sqlite/LiteCallVirtual.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "sqlite/LiteStaticVirtual.h"

namespace travo {

namespace {

// Serialises Load and Unload of every table of the process.
std::mutex& UnitLock() {
  // Built on first use, which C++ makes thread-safe, so a table with static storage can lock it
  // whatever the initialisation order.
  static std::mutex lock;
  return lock;
}

// Stringised from the entry list, so position i names the same entry that IsEntryLinked(i) tests;
// position 0 is "sqlite3_malloc".
constexpr const char* kEntryNames[] = {
#define TRAVO_SQLITE3_ENTRY_NAME(name, type) #name,
    TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_ENTRY_NAME)
#undef TRAVO_SQLITE3_ENTRY_NAME
};
// The range checks below rely on EntryCount, so adding an entry to the list without raising the
// count stops the build here.
static_assert(std::size(kEntryNames) == TCustomSQLite3API::EntryCount);

// The key entries (81-84) get the encryption placeholder, every other entry the not-linked one.
bool IsKeyEntry(const char* name) {
  return std::strcmp(name, "sqlite3_key") == 0 || std::strcmp(name, "sqlite3_key_v2") == 0 ||
         std::strcmp(name, "sqlite3_rekey") == 0 || std::strcmp(name, "sqlite3_rekey_v2") == 0;
}

template <class F>
void SetPlaceholder(F& entry, const char* name) {
  // F is deduced from the member's own pointer type, so the stub has exactly the entry's signature
  // and calling it through the pointer is well defined.
  entry = IsKeyEntry(name) ? &TSQLiteStub<F>::EncryptionNotSupportedStub
                           : &TSQLiteStub<F>::SQLiteNotLinkedStub;
}

// A symbol address into a function pointer (the loader answers object pointers).
template <class F>
void SetFromSymbol(F& entry, void* symbol) {
  static_assert(sizeof(F) == sizeof(void*));
  // The bits are copied because standard C++ does not guarantee a cast from void* to a function
  // pointer; the assertion above ensures that the sizes match.
  std::memcpy(&entry, &symbol, sizeof entry);
}

struct TErrorText {
  int Code;
  const char* Text;
};

// Extended codes hold the primary code in their low byte: 266 is 10 + 1 * 256, a kind of I/O
// error. The lookup compares whole codes, so both forms need their own row.
constexpr TErrorText kErrorTexts[] = {
    {0, "not an error"},
    {1, "SQL error or missing database"},
    {2, "Internal logic error in SQLite"},
    {3, "Access permission denied"},
    {4, "Callback routine requested an abort"},
    {5, "The database file is locked"},
    {6, "A table in the database is locked"},
    {7, "A malloc() failed"},
    {8, "Attempt to write a readonly database"},
    {9, "Operation terminated by sqlite3_interrupt()"},
    {10, "Some kind of disk I/O error occurred"},
    {11, "The database disk image is malformed"},
    {12, "NOT USED. Table or record not found"},
    {13, "Insertion failed because database is full"},
    {14, "Unable to open the database file"},
    {15, "NOT USED. Database lock protocol error"},
    {16, "Database is empty "},
    {17, "The database schema changed"},
    {18, "String or BLOB exceeds size limit"},
    {19, "Abort due to constraint violation"},
    {20, "Data type mismatch"},
    {21, "Library used incorrectly"},
    {22, "Uses OS features not supported on host"},
    {23, "Authorization denied"},
    {24, "Auxiliary database format error"},
    {25, "2nd parameter to sqlite3_bind out of range"},
    {26, "File opened that is not a database file"},
    {100, "sqlite3_step() has another row ready"},
    {101, "sqlite3_step() has finished executing"},
    {261, "SQLite extended error: SQLITE_BUSY_RECOVERY"},
    {262, "SQLite extended error: SQLITE_LOCKED_SHAREDCACHE"},
    {264, "SQLite extended error: SQLITE_READONLY_RECOVERY"},
    {266, "SQLite extended error: SQLITE_IOERR_READ"},
    {267, "SQLite extended error: SQLITE_CORRUPT_VTAB"},
    {270, "SQLite extended error: SQLITE_CANTOPEN_NOTEMPDIR"},
    {516, "SQLite extended error: SQLITE_ABORT_ROLLBACK"},
    {520, "SQLite extended error: SQLITE_READONLY_CANTLOCK"},
    {522, "SQLite extended error: SQLITE_IOERR_SHORT_READ"},
    {526, "SQLite extended error: SQLITE_CANTOPEN_ISDIR"},
    {778, "SQLite extended error: SQLITE_IOERR_WRITE"},
    {1034, "SQLite extended error: SQLITE_IOERR_FSYNC"},
    {1290, "SQLite extended error: SQLITE_IOERR_DIR_FSYNC"},
    {1546, "SQLite extended error: SQLITE_IOERR_TRUNCATE"},
    {1802, "SQLite extended error: SQLITE_IOERR_FSTAT"},
    {2058, "SQLite extended error: SQLITE_IOERR_UNLOCK"},
    {2314, "SQLite extended error: SQLITE_IOERR_RDLOCK"},
    {2570, "SQLite extended error: SQLITE_IOERR_DELETE"},
    {2826, "SQLite extended error: SQLITE_IOERR_BLOCKED"},
    {3082, "SQLite extended error: SQLITE_IOERR_NOMEM"},
    {3338, "SQLite extended error: SQLITE_IOERR_ACCESS"},
    {3594, "SQLite extended error: SQLITE_IOERR_CHECKRESERVEDLOCK"},
    {3850, "SQLite extended error: SQLITE_IOERR_LOCK"},
    {4106, "SQLite extended error: SQLITE_IOERR_CLOSE"},
    {4362, "SQLite extended error: SQLITE_IOERR_DIR_CLOSE"},
    {4618, "SQLite extended error: SQLITE_IOERR_SHMOPEN"},
    {4874, "SQLite extended error: SQLITE_IOERR_SHMSIZE"},
    {5130, "SQLite extended error: SQLITE_IOERR_SHMLOCK"},
    {5386, "SQLite extended error: SQLITE_IOERR_SHMMAP"},
    {5642, "SQLite extended error: SQLITE_IOERR_SEEK"},
};

}  // namespace

TCustomSQLite3API::TCustomSQLite3API() { ResetEntries(); }

// A table filled only by Assign has FLoaded false, so destroying it frees no library.
TCustomSQLite3API::~TCustomSQLite3API() { Unload(); }

void TCustomSQLite3API::ResetEntries() {
#define TRAVO_SQLITE3_RESET_ENTRY(name, type) SetPlaceholder(name, #name);
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_RESET_ENTRY)
#undef TRAVO_SQLITE3_RESET_ENTRY
}

void TCustomSQLite3API::Load() {
  std::lock_guard<std::mutex> lock(UnitLock());
  // Tested under the lock, so two threads loading the same table cannot both open the library and
  // lose one handle.
  if (FLoaded) return;
  if (Direct) {
    if (!LoadStaticAPI(*this)) throw Exception(SDirectModeDisabled);
  } else {
    // The default is stored in the member, so the name stays readable after loading and appears in
    // the error text below.
    if (LibraryName.empty()) LibraryName = DefaultSQLiteLibraryName;
    // RTLD_LOCAL keeps the library's symbols out of the process's global scope, so loading a
    // second engine never changes what other code (Python's sqlite3 module) binds to.
    FLibraryHandle = dlopen(LibraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    // FLoaded is still false when this throws, so a later Load tries again, for example with
    // another LibraryName.
    if (!FLibraryHandle) throw Exception(SCannotLoadClientLibrary + LibraryName);
    LoadEntryPoints();
  }
  FLoaded = true;
}

// Calls through the entries must have ended before this runs, since the lock does not hold them
// back.
void TCustomSQLite3API::Unload() {
  std::lock_guard<std::mutex> lock(UnitLock());
  if (!FLoaded) return;
  FLoaded = false;
  // Direct must still have the value it had at Load, because it decides here whether there is a
  // library to free. In direct mode the entries keep pointing at the linked engine, which stays in
  // the process.
  if (!Direct && FLibraryHandle) {
    ResetEntries();
    dlclose(FLibraryHandle);
    FLibraryHandle = nullptr;
  }
}

void TCustomSQLite3API::LoadEntryPoints() {
  // Start from the placeholders so that a reload never keeps an address of a freed library.
  ResetEntries();
  // With glibc a null handle means RTLD_DEFAULT, so dlsym would search the process's global
  // symbols instead of one library.
  if (!FLibraryHandle) return;
// A missing symbol is no error: the entry keeps its placeholder and raises only if it is called.
#define TRAVO_SQLITE3_LOAD_ENTRY(name, type) \
  if (void* symbol = dlsym(FLibraryHandle, #name)) SetFromSymbol(name, symbol);
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_LOAD_ENTRY)
#undef TRAVO_SQLITE3_LOAD_ENTRY
}

// The handle and FLoaded stay behind, so the copy does not own the library: the source must stay
// loaded while the copy's entries are called.
void TCustomSQLite3API::Assign(const TCustomSQLite3API& source) {
  if (&source == this) return;
#define TRAVO_SQLITE3_COPY_ENTRY(name, type) name = source.name;
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_COPY_ENTRY)
#undef TRAVO_SQLITE3_COPY_ENTRY
}

// Each entry has its own pointer type, so the macro expands to one comparison per entry, with i
// counting up to the wanted one. An encryption placeholder counts as linked here;
// IsEntryPlaceholder recognises both kinds.
bool TCustomSQLite3API::IsEntryLinked(int index) const {
  int i = 0;
  bool linked = false;
#define TRAVO_SQLITE3_TEST_ENTRY(name, type) \
  if (i++ == index) linked = name != &TSQLiteStub<type>::SQLiteNotLinkedStub;
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_TEST_ENTRY)
#undef TRAVO_SQLITE3_TEST_ENTRY
  if (index < 0 || index >= EntryCount) RaiseListIndexError(index);
  return linked;
}

bool TCustomSQLite3API::IsEntryPlaceholder(int index) const {
  int i = 0;
  bool placeholder = false;
#define TRAVO_SQLITE3_TEST_ENTRY(name, type)                       \
  if (i++ == index)                                                \
    placeholder = name == &TSQLiteStub<type>::SQLiteNotLinkedStub || \
                  name == &TSQLiteStub<type>::EncryptionNotSupportedStub;
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_TEST_ENTRY)
#undef TRAVO_SQLITE3_TEST_ENTRY
  if (index < 0 || index >= EntryCount) RaiseListIndexError(index);
  return placeholder;
}

const char* TCustomSQLite3API::EntryName(int index) {
  if (index < 0 || index >= EntryCount) RaiseListIndexError(index);
  return kEntryNames[index];
}

bool TCustomSQLite3API::HasUnchangedColumns() const {
  using TColumnAsked = decltype(&::sqlite3_vtab_nochange);
  using TValueAsked = decltype(&::sqlite3_value_nochange);
  // Both are required, as one detects an unchanged column while it is read and the other detects
  // it in the update's values.
  return sqlite3_vtab_nochange != &TSQLiteStub<TColumnAsked>::SQLiteNotLinkedStub &&
         sqlite3_value_nochange != &TSQLiteStub<TValueAsked>::SQLiteNotLinkedStub;
}

// One stub type serves all three because they share a signature. SQLite exports them only when
// built with column metadata enabled.
bool TCustomSQLite3API::HasColumnMetadata() const {
  using TOrigin = decltype(&::sqlite3_column_origin_name);
  return sqlite3_column_origin_name != &TSQLiteStub<TOrigin>::SQLiteNotLinkedStub &&
         sqlite3_column_table_name != &TSQLiteStub<TOrigin>::SQLiteNotLinkedStub &&
         sqlite3_column_database_name != &TSQLiteStub<TOrigin>::SQLiteNotLinkedStub;
}

void TCustomSQLite3API::GetErrorText(int code, std::string& text) {
  for (const TErrorText& entry : kErrorTexts) {
    if (entry.Code == code) {
      text = entry.Text;
      return;
    }
  }
  // There is no fallback to the primary code: 2067 (19 + 8 * 256) has no row and ends here,
  // although 19 has one.
  text = SUnknownError;
}

std::string TCustomSQLite3API::GetErrorText(int code) {
  std::string text;
  GetErrorText(code, text);
  return text;
}

void TSQLite3API::Assign(const TCustomSQLite3API& source) {
  // For a source of the base class the cast gives null, and this table keeps its own handle.
  if (auto* api = dynamic_cast<const TSQLite3API*>(&source)) DatabaseHandle = api->DatabaseHandle;
  TCustomSQLite3API::Assign(source);
}

void TSQLite3API::GetExtendedErrorCode(int& code) const {
  using TProc = decltype(&::sqlite3_extended_errcode);
  code = 0;
  // Testing for the stub first keeps an engine without this function from raising while another
  // error is being reported.
  if (DatabaseHandle && sqlite3_extended_errcode != &TSQLiteStub<TProc>::SQLiteNotLinkedStub)
    code = sqlite3_extended_errcode(DatabaseHandle);
}

int TSQLite3API::GetExtendedErrorCode() const {
  int code;
  GetExtendedErrorCode(code);
  return code;
}

// Unlike the extended code, this has no test for a placeholder, so it raises when sqlite3_errmsg
// is not bound.
void TSQLite3API::GetErrorMessage(std::string& text) const {
  // The engine's messages are UTF-8, the program's strings too.
  const char* message = sqlite3_errmsg(DatabaseHandle);
  // Copied at once, because SQLite may overwrite or free its message on the next call for the same
  // database.
  text = message ? message : "";
}

std::string TSQLite3API::GetErrorMessage() const {
  std::string text;
  GetErrorMessage(text);
  return text;
}

}  // namespace travo
