/*
 * Opens, configures and closes a SQLite database, turns values into the texts and bytes that
 * SQLite stores, and runs transactions on it. The open handle sits in the connection's API record,
 * where the connection, its link and the transactions find it. Connect loads the library, opens
 * the file, sets the key, proves it by reading the schema and only then applies the stored
 * settings. Changing a property stores it, and some also act at once on an open database or close
 * it first. Result codes other than SQLITE_OK become exceptions, after failover has had its chance
 * on the connection's own path.
 */
#include "sqlite/LiteConnection.h"

#include <algorithm>
#include <cstdint>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesInternal.h"
#include "sqlite/LiteCollationVirtual.h"
#include "sqlite/LiteCommand.h"
#include "sqlite/LiteDataTypeMap.h"
#include "sqlite/LiteErrorVirtual.h"
#include "sqlite/LiteFunctionVirtual.h"
#include "sqlite/LiteMetaData.h"
#include "sqlite/LitePageCodec.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteRecordSet.h"
#include "sqlite/LiteTextConvert.h"

namespace travo {

namespace {

// Milliseconds as a fraction of `digits` digits (cut, never rounded into the next second).
uint32_t ScaleMilliseconds(int ms, uint16_t digits) {
  // 57 ms becomes 57000 with six digits and 5 with two. Nine digits still fit the 32 bits, as 999
  // becomes 999000000.
  uint32_t value = static_cast<uint32_t>(ms);
  for (int d = digits; d > 3; --d) value *= 10;
  for (int d = digits; d < 3; ++d) value /= 10;
  return value;
}

const char* const kAlgorithmNames[] = {"TripleDES", "Blowfish", "AES128", "AES192",
                                       "AES256",    "Cast128",  "RC4",    "Default"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection link

bool TSQLiteConnectionLink::GetConnected() const { return GetAPI().DatabaseHandle != nullptr; }

// Raises straight from the link, without the failover step that TSQLiteConnection::Check goes
// through.
void TSQLiteConnectionLink::Check(int resultCode) {
  if (resultCode != SQLITE_OK) RaiseSQLiteError(GetAPI(), resultCode);
}

// Without Unicode the bytes pass unchanged, whatever they hold; only the Unicode case mends them.
std::string TSQLiteConnectionLink::EncodeStringEx(std::string_view s, bool unicode) {
  return unicode ? SanitizeUTF8(s) : std::string(s);
}

// UTF-16 has to become UTF-8 in either mode, so the flag makes no difference.
std::string TSQLiteConnectionLink::EncodeWideStringEx(std::u16string_view w, bool /*unicode*/) {
  return UTF16ToUTF8(w);
}

TSQLiteHandleConnection::TSQLiteHandleConnection(TSQLite3API& api) : FAPI(api) {}

TSQLiteHandleConnection::~TSQLiteHandleConnection() = default;

TSQLiteTypes& TSQLiteHandleConnection::GetTypes() {
  if (!FTypes) FTypes = std::make_unique<TSQLiteTypes>(this);
  return *FTypes;
}

// ---------------------------------------------------------------------------------------------
// Value converter

int TSQLiteTypes::GetStorageClass(TDataKind dataType, bool& isDateTime) const {
  // Cleared first because other kinds share scText with the dates: this flag is what tells a date
  // from a plain text. A dkTimeStampOffset is stored as text but leaves the flag off.
  isDateTime = false;
  switch (dataType) {
    case dkTinyInt:
    case dkSmallInt:
    case dkInteger:
    case dkBigInt:
    case dkByte:
    case dkWord:
    case dkLongWord:
    case dkBoolean:
      return scInteger;
    case dkReal:
    case dkFloat:
    case dkExtended:
    case dkMoney:
    case dkBCD:
    case dkFMTBCD:
      return scFloat;
    case dkDate:
    case dkTime:
    case dkDateTime:
    case dkTimeStamp:
      isDateTime = true;
      return scText;
    case dkBytes:
    case dkVarBytes:
    case dkBlob:
      return scBlob;
    default:  // dkUBigInt (beyond SQLite's integers), dkTimeStampOffset, texts, unknown kinds
      return scText;
  }
}

// Types not listed, strings among them, give dkUnknown, which GetStorageClass in turn stores as
// text.
TDataKind TSQLiteTypes::VarTypeToDataType(TVarType varType) const {
  switch (varType) {
    case varSmallint:
      return dkSmallInt;
    case varInteger:
      return dkInteger;
    case varSingle:
    case varDouble:
      return dkFloat;
    case varCurrency:
      return dkMoney;
    case varDate:
      return dkDateTime;
    case varBoolean:
      return dkBoolean;
    case varShortInt:
    case varByte:
      return dkTinyInt;
    case varWord:
      return dkWord;
    case varLongWord:
      return dkLongWord;
    case varInt64:
      return dkBigInt;
    case 0x0101:
      return dkBytes;
    case varArray | varByte:
    case varByRef:
      return dkVarBytes;
    default:
      return dkUnknown;
  }
}

namespace {

// Writes the decimal digits of a value of 0 or more at p, zero-padded on the left to at least
// `width` (at most 10 digits); returns the end.
char* PutDigits(char* p, int value, int width) {
  // The digits come out lowest first, are padded, and are then copied in reverse. With width 2, 7
  // gives "07" and 2024 stays "2024": the width pads but never cuts. The do loop makes sure that 0
  // still yields one digit.
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 10);
  while (n < width && n < 10) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

}  // namespace

// Dates sort correctly as text only while each part has a fixed width, so 987-3-5 becomes
// "0987-03-05".
void TSQLiteTypes::DateToText(std::string& text, int year, int month, int day) const {
  if (year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 && day <= 99) {
    // The usual date: each part in its fixed width.
    char fixed[10] = {static_cast<char>('0' + year / 1000), static_cast<char>('0' + year / 100 % 10),
                      static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10),
                      '-', static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),
                      '-', static_cast<char>('0' + day / 10), static_cast<char>('0' + day % 10)};
    text.assign(fixed, sizeof fixed);
    return;
  }
  // A year of five digits lands here and is written in full: 12024-1-5 gives "12024-01-05". Three
  // numbers of at most ten digits and two dashes take 32 characters, within the buffer.
  char buffer[40];
  char* p = PutDigits(buffer, year, 4);
  *p++ = '-';
  p = PutDigits(p, month, 2);
  *p++ = '-';
  p = PutDigits(p, day, 2);
  text.assign(buffer, static_cast<size_t>(p - buffer));
}

// Replaces whatever the string held. The digit count matters only to dkTime and dkDateTime: dates
// have no fraction, and the timestamp kinds use the fixed LiteTextConvert::FractionDigits.
void TSQLiteTypes::DateTimeToText(std::string& text, const Variant& value, TDataKind dataType,
                                  uint16_t fractionDigits) const {
  switch (dataType) {
    case dkDate:
    case dkTime:
    case dkDateTime: {
      // "yyyy-mm-dd", "hh:nn:ss" or both, written digit by digit into the caller's string (a
      // column reader reuses it for every value) from the parts FormatDateTime would decode.
      const TDateTime dt = value.AsDateTime();
      int y, mo, d, h, mi, s, ms;
      DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
      if (dataType == dkDate) {
        DateToText(text, y, mo, d);
        return;
      }
      char buffer[48];
      char* p = buffer;
      if (dataType == dkDateTime) {
        p = PutDigits(p, y, 4);
        *p++ = '-';
        p = PutDigits(p, mo, 2);
        *p++ = '-';
        p = PutDigits(p, d, 2);
        *p++ = ' ';
      }
      p = PutDigits(p, h, 2);
      *p++ = ':';
      p = PutDigits(p, mi, 2);
      *p++ = ':';
      p = PutDigits(p, s, 2);
      // Two styles of fraction follow. At full precision a zero fraction is left out entirely;
      // with fewer digits the fraction is handed to FormatFraction even when it is zero.
      const bool microseconds = fractionDigits >= LiteTextConvert::FractionDigits;
      if (microseconds && ms != 0) {
        // All six digits, as Python's sqlite3 (and a bound parameter) writes microseconds: a
        // value compares equal, as text, to the datetime it was written from.
        *p++ = '.';
        // 57 ms is 57000 microseconds, padded to ".057000"; without the padding it would read as
        // more than half a second.
        p = PutDigits(p, ms * 1000, 6);
      }
      text.assign(buffer, static_cast<size_t>(p - buffer));
      if (fractionDigits > 0 && !microseconds)
        text += LiteTextConvert::FormatFraction(ScaleMilliseconds(ms, fractionDigits),
                                                fractionDigits);
      return;
    }
    case dkTimeStamp: {
      TSQLTimeStamp ts = VarToSQLTimeStamp(value);
      // The copy without fractions gives the part up to the seconds, and the fraction is added
      // once from the original. The colons are quoted in the format so that they are literal
      // characters, not a time separator that settings could replace.
      TSQLTimeStamp whole = ts;
      whole.Fractions = 0;
      text = SQLTimeStampToStr("yyyy-mm-dd hh':'nn':'ss", whole) +
             LiteTextConvert::FormatFraction(ts.Fractions, LiteTextConvert::FractionDigits);
      return;
    }
    case dkTimeStampOffset: {
      TSQLTimeStampOffset ts = VarToSQLTimeStampOffset(value);
      // The zone is left out of this copy as well, since it is written separately after the
      // fraction.
      TSQLTimeStamp whole{ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, 0};
      text = SQLTimeStampToStr("yyyy-mm-dd hh':'nn':'ss", whole) +
             LiteTextConvert::FormatFraction(ts.Fractions, LiteTextConvert::FractionDigits);
      // The zone from the offset in minutes: the record keeps the sign of offsets below one
      // hour in its minute field.
      std::string zone = ZoneText(SQLTimeStampOffsetMinutes(ts));
      if (!zone.empty()) text += ' ' + zone;
      return;
    }
    default:
      text = VarToStr(value);
  }
}

// Fills the caller's buffer and tells how it may be bound. SQLITE_TRANSIENT makes SQLite copy the
// bytes at once. With SQLITE_STATIC SQLite reads the buffer itself, so the caller must keep it
// alive and unchanged until the parameter is bound again or the statement is finalized.
void TSQLiteTypes::VariantToBytes(TBytes& bytes, const Variant& value,
                                  sqlite3_destructor_type& destructor) const {
  if (value.VType() == (varArray | varByte)) {
    bytes = VarArrayToBytes(value);
    destructor = SQLITE_TRANSIENT;
    return;
  }
  if (TBlob* blob = BlobOf(value)) {
    blob->Pack(0);
    bytes = blob->GetAsBytes();
    destructor = SQLITE_STATIC;
    return;
  }
  // Any other value is stored as the bytes of its text: the number 12 becomes the two characters
  // "1" and "2", not a binary integer.
  std::string text = VarToStr(value);
  bytes.assign(text.begin(), text.end());
  destructor = SQLITE_TRANSIENT;
}

// A blob is asked for its own content, since the variant only refers to it; other values go
// through the general conversion. Unicode mode takes the UTF-16 route so that characters are
// converted rather than passed on as raw bytes.
void TSQLiteTypes::VariantToText(std::string& text, const Variant& value) const {
  if (FConnection->GetUseUnicode()) {
    TBlob* blob = BlobOf(value);
    text = FConnection->EncodeWideString(blob ? blob->GetAsWideString() : VarToWideStr(value));
  } else {
    TBlob* blob = BlobOf(value);
    text = FConnection->EncodeString(blob ? blob->GetAsAnsiString() : VarToStr(value));
  }
}

// Tells whether a blob's bytes can serve as text as they are. Outside Unicode text mode any bytes
// qualify; in it, malformed UTF-8 does not, because conversion would change it.
bool TSQLiteTypes::KeepsBlobText(std::string_view bytes) const {
  // Well-formed UTF-8 comes out of the UTF-16 round trip and of the mending unchanged.
  return !FConnection->IsUnicodeTextMode() || IsValidUTF8(bytes);
}

const char* LiteEncryptionAlgorithmName(uint8_t algorithm) {
  // Numbers above leDefault get the name of leDefault instead of reading past the table.
  return kAlgorithmNames[std::min<uint8_t>(algorithm, leDefault)];
}

// ---------------------------------------------------------------------------------------------
// Connection

TSQLiteConnection::TSQLiteConnection() : FAPI(std::make_unique<TSQLite3API>()) {}

TSQLiteConnection::~TSQLiteConnection() {
  // An exception leaving a destructor would end the program, so a failed close is dropped here.
  // The resets below still run after it.
  try {
    Disconnect();
  } catch (...) {
  }
  // The internal command's statement belongs to the database; the managers unregister nothing
  // once it is closed.
  InternalCommand.reset();
  // The managers and the converter were made with a pointer to this connection, so they go while
  // its other members still exist.
  FFunctionManager.reset();
  FCollationManager.reset();
  FTypes.reset();
}

const TCRCommandClass& TSQLiteConnection::GetCommandClass() const {
  return TSQLiteCommandClass::Instance();
}

std::unique_ptr<TCRRecordSet> TSQLiteConnection::NewRecordSet() {
  return CreateData<TSQLiteRecordSet>();
}

std::unique_ptr<TCRTransaction> TSQLiteConnection::NewTransaction() {
  return std::make_unique<TSQLiteTransaction>();
}

std::unique_ptr<TCRLoader> TSQLiteConnection::NewLoader() { return CreateLoader<TSQLiteLoader>(); }

std::unique_ptr<TCRMetaData> TSQLiteConnection::NewMetaData() {
  return CreateMetaData<TSQLiteMetaData>();
}

std::unique_ptr<TCRMapRules> TSQLiteConnection::GetMapRulesClass() {
  return std::make_unique<TLiteMapRules>();
}

TSQLiteTypes& TSQLiteConnection::GetTypes() {
  if (!FTypes) FTypes = NewTypes();
  return *FTypes;
}

std::unique_ptr<TSQLiteTypes> TSQLiteConnection::NewTypes() {
  return std::make_unique<TSQLiteTypes>(this);
}

std::unique_ptr<TSQLiteFunctionManager> TSQLiteConnection::NewFunctionManager() {
  return std::make_unique<TSQLiteFunctionManager>(this);
}

// Made on first use, so Connect creates no manager when the default collations are off.
TSQLiteCollationManager& TSQLiteConnection::GetCollationManager() {
  if (!FCollationManager) FCollationManager = std::make_unique<TSQLiteCollationManager>(this);
  return *FCollationManager;
}

TSQLiteFunctionManager& TSQLiteConnection::GetFunctionManager() {
  if (!FFunctionManager) FFunctionManager = NewFunctionManager();
  return *FFunctionManager;
}

void TSQLiteConnection::RegisterDefaultFunctions() { RegisterMathFunctions(GetFunctionManager()); }

// Mode 2 opens read-only and every other value opens for reading and writing. Mode 0 with
// CreateDatabase therefore gives READWRITE and CREATE.
int TSQLiteConnection::OpenFlags() const {
  int flags = OpenMode == 2 ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite refuses CREATE together with READONLY (misuse): a read-only open never creates.
  if (CreateDatabase && OpenMode != 2) flags |= SQLITE_OPEN_CREATE;
  flags |= EnableSharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
  // With this flag a name starting with "file:" is read as a URI with its parameters; ordinary
  // paths are unaffected.
  return flags | SQLITE_OPEN_URI;
}

void TSQLiteConnection::Connect(const std::string& connectString) {
  if (Connected) return;
  // Tested before anything is loaded or opened, so there is nothing to clean up. The reverse case
  // passes: an algorithm without a key simply sets no key.
  if (EncryptionAlgorithm == leDefault && !EncryptionKey.empty())
    throw Exception(SEncryptionKeyWithoutAlgorithm);
  TSQLite3API& api = *FAPI;
  try {
    // The library stays loaded from one connect to the next, so the mode and library name are
    // taken over only when it is loaded.
    if (!api.Loaded()) {
      api.Direct = Direct;
      api.LibraryName = ClientLibrary;
      api.Load();
    }
    // Cleared so that the handler below closes only a handle that this attempt has opened.
    api.DatabaseHandle = nullptr;
    CodecMainAlgorithm = leDefault;
    sqlite3* db = nullptr;
    // Direct mode opens through the page codec's VFS (plain files pass through it unchanged), so
    // that keys can reach the database and the files attached to it.
    const int rc = api.sqlite3_open_v2(Database.c_str(), &db, OpenFlags(),
                                       api.Direct ? CodecVfs()->zName : nullptr);
    // The handle carries the message of a failed open; it is closed below.
    api.DatabaseHandle = db;
    Check(rc);
    if (api.Direct) api.sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 1000);
    // The algorithm goes before the key, and both before the first read of the file; otherwise the
    // schema query below would meet encrypted pages without a key.
    if (!EncryptionKey.empty()) {
      ExecSQL(std::string("PRAGMA encryption=") + LiteEncryptionAlgorithmName(EncryptionAlgorithm));
      Check(api.sqlite3_key(db, EncryptionKey.data(), static_cast<int>(EncryptionKey.size())));
      // Statement journals and temporary tables hold page images and rows in plain text: keep
      // them in memory.
      ExecSQL("PRAGMA temp_store = MEMORY");
    }
    // Later codes carry detail in their upper bits. SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF
    // gives 5, SQLITE_BUSY, which is why Disconnect masks the code before comparing it.
    Check(api.sqlite3_extended_result_codes(db, 1));
    // Reading the schema verifies the key; a database busy or locked by someone else is still
    // a database.
    try {
      // Opening alone does not read the file: SQLite does that at the first statement. A wrong key
      // or a file that is no database shows up here, not at the open.
      ExecSQL("select * from sqlite_master");
    } catch (const ESQLiteError& e) {
      if (!IsBusyOrLocked(e.ErrorCode)) throw;
    }
    // The steps after this can still fail; the outer handler then sets it back to false.
    Connected = true;
    CharWidthFactor = UseUnicode ? 1 : 4;
    // SQLite keeps settings such as foreign_keys and the busy timeout per handle, so each new open
    // has to send them again.
    ApplyLockingMode();
    ApplySynchronous();
    ApplyJournalMode();
    ApplyBusyTimeout();
    ApplyReadUncommitted();
    ApplyForeignKeys();
    if (DefaultCollations) GetCollationManager().RegisterDefaultCollations();
    if (EnableLoadExtension) ApplyLoadExtension();
    // Marks the handle as owned, so that Disconnect closes it. AssignConnect clears this for a
    // handle borrowed from another connection.
    NativeConnection = true;
    // SQL functions belong to one database handle as well, so they are registered anew on every
    // connect.
    RegisterDefaultFunctions();
    GetFunctionManager().RegisterAll();
    TCRConnection::Connect(connectString);
  } catch (const EFailOver&) {
    // Leaves without the cleanup below: neither the handle nor Connected is touched on this path.
    return;
  } catch (...) {
    // Released before the close, because sqlite3_close refuses while a prepared statement is still
    // open.
    InternalCommand.reset();
    if (api.DatabaseHandle) {
      api.sqlite3_close(api.DatabaseHandle);  // the failure being reported matters more
      api.DatabaseHandle = nullptr;
    }
    Connected = false;
    throw;
  }
}

void TSQLiteConnection::Disconnect() {
  if (!Connected) return;
  // Cleared first, so that the object counts as disconnected even if the close fails and raises.
  Connected = false;
  // A cached statement would keep the database from closing.
  InternalCommand.reset();
  TSQLite3API& api = *FAPI;
  // A borrowed handle is not closed here, only forgotten; its owner closes it.
  if (NativeConnection && api.DatabaseHandle) {
    const int rc = api.sqlite3_close(api.DatabaseHandle);
    if (rc != SQLITE_OK) {
      std::string message;
      // Fetched while the handle is still there, since SQLite keeps the message in it.
      const int code = GetErrorInfo(rc, message);
      // Statements still open keep the handle: it is handed to SQLite to close once the last of
      // them is finalized, so that the file is never left open after the error is reported.
      if ((rc & 0xFF) == SQLITE_BUSY) api.sqlite3_close_v2(api.DatabaseHandle);
      // ProcessError does not return, so the fields are reset before it. The lines at the end do
      // the same for the normal path.
      api.DatabaseHandle = nullptr;
      NativeConnection = true;
      ProcessError(code, message);
    }
  }
  api.DatabaseHandle = nullptr;
  NativeConnection = true;
}

// Returns nothing: a dead connection shows as the exception from the query.
void TSQLiteConnection::Ping() { ExecSQL("SELECT 1"); }

void TSQLiteConnection::Assign(const TCRConnection& source) {
  TCRConnection::Assign(source);
  const auto* src = dynamic_cast<const TSQLiteConnection*>(&source);
  // Settings known only to SQLite are copied only from another SQLite connection; for any other
  // source the base class's part is all.
  if (!src) return;
  Database = src->Database;
  ClientLibrary = src->ClientLibrary;
  AnsiText = src->AnsiText;
  BusyTimeout = src->BusyTimeout;
  DefaultCollations = src->DefaultCollations;
  EncryptionKey = src->EncryptionKey;
  EnableSharedCache = src->EnableSharedCache;
  EnableLoadExtension = src->EnableLoadExtension;
  ReadUncommitted = src->ReadUncommitted;
  UseUnicode = src->UseUnicode;
  ForeignKeys = src->ForeignKeys;
  LockingMode = src->LockingMode;
  Synchronous = src->Synchronous;
  JournalMode = src->JournalMode;
  FAPI->Unload();
  FAPI->Assign(*src->FAPI);
  // The copied record may carry the source's open handle. Clearing it means that settings are
  // taken over but the database is not shared.
  FAPI->DatabaseHandle = nullptr;
}

// Makes this connection work on the source's open database. The test for itself matters because
// Disconnect would otherwise close the very handle to be shared. A source that is not a SQLite
// connection leaves this one disconnected.
void TSQLiteConnection::AssignConnect(TCRConnection* source) {
  if (source == this) return;
  Disconnect();
  auto* src = dynamic_cast<TSQLiteConnection*>(source);
  if (!src) return;
  Assign(*src);
  // Repeated on purpose: Assign has just cleared the handle, and this copy brings it back.
  FAPI->Assign(*src->FAPI);
  if (InternalTransaction && src->InternalTransaction)
    InternalTransaction->AssignConnect(src->InternalTransaction.get());
  Connected = FAPI->DatabaseHandle != nullptr;
  // The handle stays the source's property, so the source must remain connected for as long as
  // this connection uses it.
  NativeConnection = false;
}

// Needs no open database, as the library is loaded on demand.
std::string TSQLiteConnection::GetClientVersion() {
  if (!FAPI->Loaded()) FAPI->Load();
  return FAPI->sqlite3_libversion();
}

// SQLite runs inside the process, so the library's version is the server's version too.
std::string TSQLiteConnection::GetServerVersion() { return GetClientVersion(); }

std::string TSQLiteConnection::GetServerVersionFull() {
  std::string text = GetClientVersion();
  if (FAPI->Direct) text += " (direct access)";
  return text;
}

// May be called from a thread other than the one running the statement, as long as the connection
// is not closed meanwhile. The interrupted statement ends with SQLITE_INTERRUPT.
void TSQLiteConnection::BreakExecution() {
  if (Connected) FAPI->sqlite3_interrupt(FAPI->DatabaseHandle);
}

// Needs an open handle. A negative value leaves the limit as it is, and the previous limit that
// SQLite returns is dropped.
void TSQLiteConnection::SetLimit(int id, int value) {
  FAPI->sqlite3_limit(FAPI->DatabaseHandle, id, value);
}

int TSQLiteConnection::GetErrorInfo(int code, std::string& message) const {
  // Starts as the given code, which stands unless the lookup replaces it.
  int errorCode = code;
  GetSQLiteErrorInfo(*FAPI, code, errorCode, message);
  return errorCode;
}

void TSQLiteConnection::Check(int resultCode) {
  if (resultCode == SQLITE_OK) return;
  std::string message;
  const int code = GetErrorInfo(resultCode, message);
  ProcessError(code, message);
}

// Never returns normally, which Check and Disconnect rely on. ProcessFailOver gets the error first
// and can clear the flag; if it does not, the error itself is thrown.
void TSQLiteConnection::ProcessError(int errorCode, const std::string& message) {
  ESQLiteError error(errorCode, message);
  bool fail = true;
  ProcessFailOver(error, fail);
  if (fail) throw error;
  // Even when failover has dealt with the error, the interrupted call must not go on as if it had
  // succeeded.
  throw EAbort();
}

// Quotes are removed first and put back only if needed, so a quoted "orders" comes out bare, while
// order gains quotes as a keyword. Keywords are looked up both in the parser's list, which is
// searched in upper case, and in SQLite's own. A dot forces quotes around the whole, so
// main.orders becomes a single name: qualified names must be split before the call.
std::string TSQLiteConnection::QuoteNameIfNeeded(const std::string& name) {
  TSQLInfo& info = GetSQLInfo();
  std::string result = info.IsQuoted(name) ? info.UnQuote(name) : name;
  const bool isKeyword =
      LiteParserVirtual::LiteKeywordLexems().IndexOf(AsciiUpperCase(result)) >= 0 ||
      ::sqlite3_keyword_check(result.data(), static_cast<int>(result.size())) != 0;
  if (info.QuotesNeeded(result) || isKeyword || result.find('.') != std::string::npos)
    result = info.QuoteName(result);
  return result;
}

std::u16string TSQLiteConnection::DecodeWideStringEx(const char* text, bool unicode) {
  (void)unicode;  // the process's 8-bit text is UTF-8 as well
  // A null pointer, as SQLite returns for a NULL column, gives an empty string.
  return text ? UTF8ToUTF16(text) : std::u16string();
}

void TSQLiteConnection::ApplyLockingMode() {
  // Only 1 means exclusive; every other value falls back to NORMAL.
  ExecSQL(std::string("PRAGMA locking_mode = ") + (LockingMode == 1 ? "EXCLUSIVE" : "NORMAL"));
}

void TSQLiteConnection::ApplySynchronous() {
  // The order matches SQLite's own numbers, 0 for OFF up to 3 for EXTRA. A larger value is sent as
  // NORMAL.
  static const char* const names[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  ExecSQL(std::string("PRAGMA synchronous = ") + names[Synchronous <= 3 ? Synchronous : 1]);
}

void TSQLiteConnection::ApplyJournalMode() {
  static const char* const names[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  if (JournalMode <= 5) ExecSQL(std::string("PRAGMA journal_mode = ") + names[JournalMode]);
}

void TSQLiteConnection::ApplyBusyTimeout() {
  // The timeout is in milliseconds; zero or less makes SQLite report a busy database at once.
  Check(FAPI->sqlite3_busy_timeout(FAPI->DatabaseHandle, BusyTimeout));
}

void TSQLiteConnection::ApplyReadUncommitted() {
  ExecSQL(ReadUncommitted ? "PRAGMA read_uncommitted = true" : "PRAGMA read_uncommitted = false");
}

void TSQLiteConnection::ApplyForeignKeys() {
  ExecSQL(ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

// Serves a change on an open connection, where collations may have to be taken away again. Connect
// only ever adds them, since a new handle has none of them.
void TSQLiteConnection::ApplyDefaultCollations() {
  if (DefaultCollations)
    GetCollationManager().RegisterDefaultCollations();
  else
    GetCollationManager().UnregisterDefaultCollations();
}

// Also used to switch loading off again on an open connection. Connect calls it only when the
// option is on, as SQLite starts with loading disabled.
void TSQLiteConnection::ApplyLoadExtension() {
  Check(FAPI->sqlite3_enable_load_extension(FAPI->DatabaseHandle, EnableLoadExtension ? 1 : 0));
}

// Returns true for a code handled here and leaves others to the base class. Some values are only
// stored and count from the next connect, some are also applied at once while connected, and a few
// that matter at opening close the connection when they change.
bool TSQLiteConnection::SetProp(int code, const Variant& value) {
  // Keeps only the low eight bits, so 257 arrives as 1 and -1 as 255.
  auto byte = [&]() { return static_cast<uint8_t>(value.AsInteger() & 0xFF); };
  switch (code) {
    case pkDatabase: Database = value.AsString(); return true;
    case pkClientLibrary: ClientLibrary = value.AsString(); return true;
    case pkUseUnicode: UseUnicode = value.AsBoolean(); return true;
    case pkAnsiText: {
      const bool v = value.AsBoolean();
      // Only a real change disconnects; setting the current value again leaves the database open.
      if (v != AnsiText) Disconnect();
      AnsiText = v;
      return true;
    }
    case pkEncryptionKey: EncryptionKey = value.AsString(); return true;
    case pkDateFormat: DateFormat = value.AsString(); return true;
    case pkTimeFormat: TimeFormat = value.AsString(); return true;
    case pkUnixJulianDates: UnixJulianDates = value.AsBoolean(); return true;
    case pkEnableSharedCache: EnableSharedCache = value.AsBoolean(); return true;
    case pkEnableLoadExtension:
      EnableLoadExtension = value.AsBoolean();
      if (Connected) ApplyLoadExtension();
      return true;
    case pkBusyTimeout:
      BusyTimeout = value.AsInteger();
      if (Connected) ApplyBusyTimeout();
      return true;
    case pkReadUncommitted:
      ReadUncommitted = value.AsBoolean();
      if (Connected) ApplyReadUncommitted();
      return true;
    case pkDefaultCollations:
      DefaultCollations = value.AsBoolean();
      if (Connected) ApplyDefaultCollations();
      return true;
    case pkForeignKeys:
      ForeignKeys = value.AsBoolean();
      if (Connected) ApplyForeignKeys();
      return true;
    case pkDirect: {
      const bool v = value.AsBoolean();
      if (v != Direct) {
        Disconnect();
        // A library loaded for the other mode cannot be kept; the next connect loads again with
        // the new setting.
        if (FAPI->Loaded() && FAPI->Direct != v) FAPI->Unload();
        Direct = v;
        // The algorithm is reset when direct mode is left, but the key is not: if one is still
        // set, the next connect is refused until it is cleared.
        if (!v && EncryptionAlgorithm != leDefault)
          SetProp(pkEncryptionAlgorithm, static_cast<int32_t>(leDefault));
      }
      return true;
    }
    case pkCreateDatabase: CreateDatabase = value.AsBoolean(); return true;
    case pkEncryptionAlgorithm: EncryptionAlgorithm = byte(); return true;
    case pkOpenMode: {
      const uint8_t v = byte();
      // The mode becomes part of the open flags, so an open database has to be closed before a new
      // one can apply.
      if (v != OpenMode) Disconnect();
      OpenMode = v;
      return true;
    }
    case pkLockingMode:
      LockingMode = byte();
      if (Connected) ApplyLockingMode();
      return true;
    case pkSynchronous:
      Synchronous = byte();
      if (Connected) ApplySynchronous();
      return true;
    case pkJournalMode:
      JournalMode = byte();
      if (Connected) ApplyJournalMode();
      return true;
    case pkIntegerAsBigInt: IntegerAsBigInt = value.AsBoolean(); return true;
    default: return TCRConnection::SetProp(code, value);
  }
}

bool TSQLiteConnection::GetProp(int code, Variant& value) {
  switch (code) {
    case pkDatabase: value = Database; return true;
    case pkClientLibrary: value = ClientLibrary; return true;
    case pkUseUnicode: value = UseUnicode; return true;
    case pkAnsiText: value = AnsiText; return true;
    case pkEncryptionKey: value = EncryptionKey; return true;
    case pkDateFormat: value = DateFormat; return true;
    case pkTimeFormat: value = TimeFormat; return true;
    case pkUnixJulianDates: value = UnixJulianDates; return true;
    case pkEnableSharedCache: value = EnableSharedCache; return true;
    case pkEnableLoadExtension: value = EnableLoadExtension; return true;
    case pkBusyTimeout: value = BusyTimeout; return true;
    case pkReadUncommitted: value = ReadUncommitted; return true;
    case pkDefaultCollations: value = DefaultCollations; return true;
    case pkLastInsertId: value = LastInsertId; return true;
    case pkForeignKeys: value = ForeignKeys; return true;
    case pkDirect: value = Direct; return true;
    case pkCreateDatabase: value = CreateDatabase; return true;
    // The byte fields are widened so that the variant holds a plain integer.
    case pkEncryptionAlgorithm: value = static_cast<int32_t>(EncryptionAlgorithm); return true;
    case pkOpenMode: value = static_cast<int32_t>(OpenMode); return true;
    case pkLockingMode: value = static_cast<int32_t>(LockingMode); return true;
    case pkSynchronous: value = static_cast<int32_t>(Synchronous); return true;
    case pkJournalMode: value = static_cast<int32_t>(JournalMode); return true;
    case pkIntegerAsBigInt: value = IntegerAsBigInt; return true;
    default: return TCRConnection::GetProp(code, value);
  }
}

// ---------------------------------------------------------------------------------------------
// Transaction

TCRConnection& TSQLiteTransaction::FirstConnection() const {
  // Transaction statements run on the first connection only, and without one there is nothing to
  // run them on.
  if (Connections.empty()) throw Exception(SNoConnectionsInTransaction);
  return *Connections[0];
}

namespace {

// A transaction started while SQLite has one of its own open (a BEGIN or SAVEPOINT the
// statements issued) is a savepoint inside it: its end then leaves that transaction running.
constexpr const char* SNestedTransaction = "TRAVO_TRANSACTION";

bool SQLiteTransactionOpen(const TCRConnection& connection) {
  const auto* sqlite = dynamic_cast<const TSQLiteConnection*>(&connection);
  // Not a SQLite connection: the caller then starts with an ordinary BEGIN.
  if (sqlite == nullptr) return false;
  const TSQLite3API& api = sqlite->GetAPI();
  // SQLite turns autocommit off while a transaction is open, so 0 means one is running. The call
  // goes to the SQLite linked into the program, so only a handle opened in direct mode is passed
  // to it; otherwise the answer is false.
  return api.Direct && api.DatabaseHandle != nullptr &&
         sqlite3_get_autocommit(api.DatabaseHandle) == 0;
}

}  // namespace

void TSQLiteTransaction::StartTransaction() {
  TCRConnection& connection = FirstConnection();
  if (!connection.GetConnected()) throw Exception(SConnectionInTransactionNotActive);
  const char* mode;
  // Levels 0 to 2 take no lock until the first statement needs one; 3 and 4 take the write lock at
  // once, so a conflict shows at the start. The level is checked even when a savepoint is used,
  // where the mode itself plays no part.
  if (IsolationLevel <= 2)
    mode = "DEFERRED";
  else if (IsolationLevel <= 4)
    mode = "IMMEDIATE";
  else
    throw Exception(SUnsupportedIsolationLevel);
  // SQLite does not allow a BEGIN inside an open transaction, so a savepoint takes its place. The
  // two flags record which one must be ended later.
  if (SQLiteTransactionOpen(connection)) {
    connection.ExecSQL(std::string("SAVEPOINT ") + SNestedTransaction);
    OwnBegin = false;
    OwnSavepoint = true;
  } else {
    connection.ExecSQL(std::string("BEGIN ") + mode);
    OwnBegin = true;
    OwnSavepoint = false;
  }
  // Set only after the statement succeeded, so a failed start leaves the transaction inactive.
  InTransaction = true;
}

void TSQLiteTransaction::Commit() {
  CheckActive();
  if (OwnBegin)
    FirstConnection().ExecSQL("COMMIT");
  else if (OwnSavepoint)
    FirstConnection().ExecSQL(std::string("RELEASE ") + SNestedTransaction);
  // Reached only if the statement succeeded. When COMMIT fails, for instance on a busy database,
  // the transaction still counts as active and can be committed again or rolled back.
  InTransaction = false;
  OwnSavepoint = false;
}

void TSQLiteTransaction::Rollback() {
  CheckActive();
  if (OwnBegin) {
    FirstConnection().ExecSQL("ROLLBACK");
  } else if (OwnSavepoint) {
    // ROLLBACK TO undoes the changes but keeps the savepoint itself; RELEASE then removes it, and
    // the surrounding transaction goes on.
    FirstConnection().ExecSQL(std::string("ROLLBACK TO ") + SNestedTransaction);
    FirstConnection().ExecSQL(std::string("RELEASE ") + SNestedTransaction);
  }
  InTransaction = false;
  OwnSavepoint = false;
}

void TSQLiteTransaction::Savepoint(const std::string& name) {
  CheckActive();
  // The name goes into the SQL as given, so one that needs quotes must come quoted.
  FirstConnection().ExecSQL("SAVEPOINT " + name);
}

void TSQLiteTransaction::ReleaseSavepoint(const std::string& name) {
  CheckActive();
  FirstConnection().ExecSQL("RELEASE SAVEPOINT " + name);
}

void TSQLiteTransaction::RollbackToSavepoint(const std::string& name) {
  CheckActive();
  // The savepoint remains after this and can be rolled back to again until it is released.
  FirstConnection().ExecSQL("ROLLBACK TO SAVEPOINT " + name);
}

void TSQLiteTransaction::AssignConnect(TCRTransaction* source) {
  TCRTransaction::AssignConnect(source);
  // The transaction was begun by the source, so with both flags off Commit and Rollback here send
  // no SQL and only change this object's state.
  OwnBegin = false;
  OwnSavepoint = false;
}

}  // namespace travo
