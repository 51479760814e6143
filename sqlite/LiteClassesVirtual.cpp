#include "sqlite/LiteClassesVirtual.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "foundation/CRFunctions.h"
#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteCollationVirtual.h"
#include "sqlite/LiteDataTypeMap.h"
#include "sqlite/LiteErrorVirtual.h"
#include "sqlite/LiteFunctionVirtual.h"
#include "sqlite/LitePageCodec.h"
#include "sqlite/LiteTextConvert.h"

namespace travo {

namespace {

constexpr const char* SCannotConvertType = "Cannot convert type";

// The TBlob a by-reference Variant (0x4000) carries; raises for another object, nullptr for
// every other Variant.
TBlob* BlobOf(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  TSharedObject* object = TSharedObject::FromVariant(value);
  // A by-reference Variant can carry a shared object of another class. The dynamic cast tells them
  // apart, and its null ends in the exception below, because callers read a null return as "not by
  // reference" and go on to convert the value as text.
  auto* blob = dynamic_cast<TBlob*>(object);
  if (!blob) throw Exception(SCannotConvertType);
  return blob;
}

// "+05:30" for an offset in minutes; "" for 0.
std::string ZoneText(int32_t minutes, char separator = ':') {
  // Callers test the result for emptiness before they put a blank in front of it, so a value
  // without offset gets no suffix at all instead of "+00:00".
  if (minutes == 0) return std::string();
  // The sign is taken from the whole offset and the digits from its magnitude: 330 gives 5 and 30,
  // thus "+05:30", and -90 gives 1 and 30, thus "-01:30". Dividing the signed value instead would
  // give negative digits.
  int32_t magnitude = std::abs(minutes);
  std::string text = minutes < 0 ? "-" : "+";
  auto two = [&text](int32_t v) {
    text += static_cast<char>('0' + v / 10 % 10);
    text += static_cast<char>('0' + v % 10);
  };
  two(magnitude / 60);
  text += separator;
  two(magnitude % 60);
  return text;
}

// The markers of a statement that SQLite numbers by position ('?', not '?N').
int NamelessCount(TSQLite3API& api, sqlite3_stmt* stmt) {
  int count = 0;
  // Parameter indexes start at 1 and the count is the highest index in use. A bare '?' reports a
  // null name, while '?N', ':name' and the like report their own text.
  const int n = api.sqlite3_bind_parameter_count(stmt);
  for (int k = 1; k <= n; ++k) {
    const char* name = api.sqlite3_bind_parameter_name(stmt, k);
    if (name == nullptr) ++count;
  }
  return count;
}

// Milliseconds as a fraction of `digits` digits (cut, never rounded into the next second).
uint32_t ScaleMilliseconds(int ms, uint16_t digits) {
  // With ms = 45, six digits give 45000, three give 45 and two give 4. One of the two loops at
  // most runs, and the product stays within 32 bits up to nine digits (999 becomes 999000000).
  uint32_t value = static_cast<uint32_t>(ms);
  for (int d = digits; d > 3; --d) value *= 10;
  for (int d = digits; d < 3; ++d) value /= 10;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection link

bool TSQLiteConnectionLink::GetConnected() const { return GetAPI().DatabaseHandle != nullptr; }

// Anything but SQLITE_OK raises, SQLITE_ROW and SQLITE_DONE included, so the result of a step has
// to be sorted out before it comes here.
void TSQLiteConnectionLink::Check(int resultCode) {
  if (resultCode != SQLITE_OK) RaiseSQLiteError(GetAPI(), resultCode);
}

std::string TSQLiteConnectionLink::EncodeStringEx(std::string_view s, bool unicode) {
  return unicode ? SanitizeUTF8(s) : std::string(s);
}

// The flag changes nothing here: UTF-16 input becomes UTF-8 in both modes, unlike the narrow
// variant above, which passes bytes through untouched when the flag is off.
std::string TSQLiteConnectionLink::EncodeWideStringEx(std::u16string_view w, bool /*unicode*/) {
  return UTF16ToUTF8(w);
}

TSQLiteHandleConnection::TSQLiteHandleConnection(TSQLite3API& api) : FAPI(api) {}

TSQLiteHandleConnection::~TSQLiteHandleConnection() = default;

// The converter is made on first use, belongs to this object and keeps a pointer back to it, so
// the reference returned must not outlive the connection.
TSQLiteTypes& TSQLiteHandleConnection::GetTypes() {
  if (!FTypes) FTypes = std::make_unique<TSQLiteTypes>(this);
  return *FTypes;
}

// ---------------------------------------------------------------------------------------------
// Value converter

int TSQLiteTypes::GetStorageClass(TDataKind dataType, bool& isDateTime) const {
  // Cleared first so that the flag is defined on each way out; the date and time kinds below set
  // it, since their storage class alone (text) would not set them apart from strings.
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
    // Currency and decimal kinds share the floating class with the real ones, so these values
    // travel as doubles and carry the precision of a double.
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

// Gives a parameter without declared kind one taken from its value. BindParams relies on it: an
// Int64 becomes dkBigInt and is bound as an integer, while a string finds no case, stays dkUnknown
// and ends in BindVariant, which binds text.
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
    // Byte arrays and by-reference objects share this answer, which sends an undeclared one
    // through BindBlob and not through the text binding.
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
  // Digits are collected from the last to the first and then written out backwards. For value 7
  // and width 2 the scratch holds '7', '0' and the output is "07". The loop runs at least once, so
  // 0 still yields a digit; the caller's buffer must have the room.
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

void TSQLiteTypes::DateToText(std::string& text, int year, int month, int day) const {
  // Three numbers of at most ten digits and two dashes take 32 characters, so the buffer holds any
  // non-negative input. Year 2024, month 3 and day 5 give "2024-03-05".
  char buffer[40];
  char* p = PutDigits(buffer, year, 4);
  *p++ = '-';
  p = PutDigits(p, month, 2);
  *p++ = '-';
  p = PutDigits(p, day, 2);
  text.assign(buffer, static_cast<size_t>(p - buffer));
}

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
      // A plain date leaves here, before any time part is written; dkTime skips the date block
      // below, and dkDateTime runs through both.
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
      text.assign(buffer, static_cast<size_t>(p - buffer));
      // The fraction is cut to the number of digits asked for, so 45 ms with two digits is passed
      // on as 4. With zero digits not even the separator is written.
      if (fractionDigits > 0)
        text += LiteTextConvert::FormatFraction(ScaleMilliseconds(ms, fractionDigits),
                                                fractionDigits);
      return;
    }
    case dkTimeStamp: {
      TSQLTimeStamp ts = VarToSQLTimeStamp(value);
      // The fraction is taken out of the copy before formatting and appended by FormatFraction, so
      // it is written once and in the same form as elsewhere in the provider.
      TSQLTimeStamp whole = ts;
      whole.Fractions = 0;
      text = SQLTimeStampToStr("yyyy-mm-dd hh':'nn':'ss", whole) +
             LiteTextConvert::FormatFraction(ts.Fractions, LiteTextConvert::FractionDigits);
      return;
    }
    case dkTimeStampOffset: {
      TSQLTimeStampOffset ts = VarToSQLTimeStampOffset(value);
      // Only the clock fields go into the plain record, as local time of its zone; the offset
      // follows as separate text below.
      TSQLTimeStamp whole{ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, 0};
      text = SQLTimeStampToStr("yyyy-mm-dd hh':'nn':'ss", whole) +
             LiteTextConvert::FormatFraction(ts.Fractions, LiteTextConvert::FractionDigits);
      // The zone from the offset in minutes: the record keeps the sign of offsets below one
      // hour in its minute field.
      std::string zone = ZoneText(SQLTimeStampOffsetMinutes(ts));
      // A zero offset adds nothing. Otherwise one blank stands between time and zone, as in
      // "2024-03-05 10:00:00 +05:30" followed by no further text.
      if (!zone.empty()) text += ' ' + zone;
      return;
    }
    default:
      text = VarToStr(value);
  }
}

void TSQLiteTypes::VariantToBytes(TBytes& bytes, const Variant& value,
                                  sqlite3_destructor_type& destructor) const {
  // The destructor handed back tells the caller how to bind the bytes: SQLITE_TRANSIENT makes
  // SQLite copy them during the bind call, SQLITE_STATIC makes it keep the pointer.
  if (value.VType() == (varArray | varByte)) {
    bytes = VarArrayToBytes(value);
    destructor = SQLITE_TRANSIENT;
    return;
  }
  if (TBlob* blob = BlobOf(value)) {
    blob->Pack(0);
    bytes = blob->GetAsBytes();
    // With SQLITE_STATIC SQLite takes no copy, so the caller's byte buffer has to stay alive and
    // unchanged for as long as the statement may read the binding.
    destructor = SQLITE_STATIC;
    return;
  }
  // Any other value is stored as the bytes of its text form, so the number 12 becomes the two
  // bytes '1' and '2' and not a binary integer.
  std::string text = VarToStr(value);
  bytes.assign(text.begin(), text.end());
  destructor = SQLITE_TRANSIENT;
}

void TSQLiteTypes::VariantToText(std::string& text, const Variant& value) const {
  // The connection's Unicode setting picks the route: through wide text or through 8-bit text.
  // Both end in the connection's encoder, and blobs are asked for their text in the matching
  // width.
  if (FConnection->GetUseUnicode()) {
    TBlob* blob = BlobOf(value);
    text = FConnection->EncodeWideString(blob ? blob->GetAsWideString() : VarToWideStr(value));
  } else {
    TBlob* blob = BlobOf(value);
    text = FConnection->EncodeString(blob ? blob->GetAsAnsiString() : VarToStr(value));
  }
}


// =============================================================================================
// The provider over SQLite

namespace {

// Control characters and the zero byte count as blank too. The cast to unsigned matters: where
// char is signed, the bytes of multi-byte UTF-8 characters are negative and would otherwise pass
// the comparison and be trimmed off.
bool IsBlankByte(char ch) { return static_cast<unsigned char>(ch) <= 32; }

std::string Trimmed(std::string_view s) {
  // The two ends move towards each other and stop when they meet, so text made of blanks alone
  // gives an empty string.
  size_t b = 0, e = s.size();
  while (b < e && IsBlankByte(s[b])) ++b;
  while (e > b && IsBlankByte(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Busy and locked answers (extended forms included) are the ones worth waiting for.
bool IsBusyOrLocked(int rc) {
  // The low byte of an extended code is its primary code. SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xFF is 5, which is SQLITE_BUSY. This keeps the test right after Connect has turned extended
  // codes on.
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Indexed by the algorithm number, so the order is bound to the constants;
// LiteEncryptionAlgorithmName clamps its index to leDefault before it reads here.
const char* const kAlgorithmNames[] = {"TripleDES", "Blowfish", "AES128", "AES192",
                                       "AES256",    "Cast128",  "RC4",    "Default"};

// The pragmas that return rows (whole names, so that "t" or "list" alone never match).
bool IsRowReturningPragma(std::string_view word) {
  // The comparison is exact, so callers lower the case of the word first.
  static constexpr std::string_view names[] = {"table_info", "index_list", "index_info",
                                               "foreign_key_list", "database_list"};
  for (std::string_view n : names)
    if (word == n) return true;
  return false;
}

std::unique_ptr<TCRTableInfo> NewSQLiteTableInfo(TCRTablesInfo* owner) {
  return std::make_unique<TSQLiteTableInfo>(owner);
}

std::unique_ptr<TSQLParser> NewLiteParser(std::string text) {
  return TParser::Create<TLiteParser>(std::move(text));
}

// The first keyword of a statement says whether sqlite3_changes counts it: only INSERT, UPDATE,
// DELETE and REPLACE change rows (a CREATE or PRAGMA leaves the previous count behind). A WITH
// clause is skipped to the statement it prefixes.
bool ChangesRows(std::string_view statement) {
  // A parser of its own reads the single statement, with blanks and comments left out, so the
  // first lexem returned is the first keyword.
  auto parser = TParser::Create<TLiteParser>(std::string(statement));
  parser->OmitBlank = true;
  parser->OmitComment = true;
  std::string lexem;
  TLexemCode code = parser->GetNext(lexem);
  auto isChange = [&](TLexemCode c) {
    return c == lxInsert || c == lxUpdate || c == lxDelete ||
           (c == lxIdentifier && SameText(lexem, "REPLACE"));
  };
  if (isChange(code)) return true;
  if (code != lxWith) return false;
  // Common table expressions stand in parentheses, so their inner SELECT is passed over. In "WITH
  // a AS (SELECT 1) INSERT INTO t SELECT * FROM a" the first match at depth 0 is INSERT, and the
  // answer is true.
  int depth = 0;
  for (;;) {
    code = parser->GetNext(lexem);
    if (code == lxEndOfText) return false;
    if (code == lxLeftParen) ++depth;
    else if (code == lxRightParen) --depth;
    else if (depth == 0 && (isChange(code) || code == lxSelect)) return code != lxSelect;
  }
}

// The 38-character form of a GUID's 16 bytes: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, the first
// three groups little-endian as the Windows GUID record stores them.
std::string GuidText(const uint8_t* b) {
  // The caller must supply 16 bytes. The first four are written backwards: 33 22 11 00 opens the
  // text with "00112233". The two groups after them are swapped the same way, the last two are
  // written in storage order.
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "{";
  auto put = [&](uint8_t v) {
    s += hex[v >> 4];
    s += hex[v & 15];
  };
  for (int i = 3; i >= 0; --i) put(b[i]);
  s += '-';
  put(b[5]);
  put(b[4]);
  s += '-';
  put(b[7]);
  put(b[6]);
  s += '-';
  put(b[8]);
  put(b[9]);
  s += '-';
  for (int i = 10; i < 16; ++i) put(b[i]);
  s += '}';
  return s;
}

// A double in SQLite's own text form for a REAL: 15 significant digits, '.' as separator.
std::string RealText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  // A whole number needs a mark that it is a REAL: 2 becomes "2.0". A text with an exponent such
  // as "1e+20" already shows it, and the letters 'n' and 'i' leave "inf" and "nan" without a
  // suffix.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

const char* LiteEncryptionAlgorithmName(uint8_t algorithm) {
  // The clamp keeps an algorithm number that came in as an arbitrary byte, for example through
  // SetProp, from reading past the table.
  return kAlgorithmNames[std::min<uint8_t>(algorithm, leDefault)];
}

// ---------------------------------------------------------------------------------------------
// Dialect

bool TSQLiteInfo::IsQuoted(std::string_view name) const {
  // A single quote character is both first and last of itself, so anything shorter than two
  // characters is ruled out first.
  if (name.size() < 2) return false;
  const char first = name.front(), last = name.back();
  // Brackets have no way to escape ']', so one inside means that the text is not a single
  // bracketed name: "[a].[b]" starts and ends with brackets and is still refused.
  if (first == '[') return last == ']' && name.substr(1, name.size() - 2).find(']') ==
                                              std::string_view::npos;
  if (first != '"' && first != '`') return false;
  if (last != first) return false;
  std::string_view inner = name.substr(1, name.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    // A quote inside the name has to come as a pair. "a""b" in quotes is one name, while "a"."b"
    // fails at the lone quote after a, so a qualified name is never mistaken for one quoted name.
    if (inner[i] != first) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != first) return false;
    ++i;
  }
  return true;
}

std::string TSQLiteInfo::UnQuote(std::string_view name) const {
  // A name without quotes comes back unchanged, so callers can pass either form.
  if (!IsQuoted(name)) return std::string(name);
  const char quote = name.front();
  std::string_view inner = name.substr(1, name.size() - 2);
  if (quote == '[') return std::string(inner);
  std::string result;
  result.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    result += inner[i];
    // The first quote of a pair has been copied and the second is skipped. This depends on
    // IsQuoted having found that inner quotes come in pairs.
    if (inner[i] == quote) ++i;
  }
  return result;
}

TSQLObjectName TSQLiteInfo::SplitObjectName(std::string_view name) const {
  TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
  // What precedes the dot names an attached database in SQLite. The base class files it as the
  // schema; here it is moved to the catalog, so for "aux.t" the catalog is "aux" and the schema
  // stays empty.
  parts.Catalog = parts.Schema;
  parts.Schema.clear();
  return parts;
}

void TSQLiteInfo::ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const {
  TSQLInfo::ParseTablesInfo(sql, tablesInfo);
  for (int i = 0; i < tablesInfo.Count(); ++i) {
    TCRTableInfo* t = tablesInfo.GetItem(i);
    // The full name is read before the short one is set, because it is kept as the provider name.
    // From then on GetTableName of the SQLite table info answers with the qualified form, and the
    // table name proper holds the last part alone.
    const std::string full = t->GetTableName();
    t->SetProviderTableName(full);
    t->SetTableName(SplitObjectName(full).Name);
  }
}

TSQLiteInfo& SQLiteInfo() {
  // One shared instance, built on first use without a parser class. The code here asks it for name
  // rules: quoting, unquoting, normalizing and splitting lists of names.
  static TSQLiteInfo info(nullptr);
  return info;
}

std::string TSQLiteTableInfo::GetTableName() const {
  // The qualified name has precedence as soon as one is set, so SQL built from it addresses the
  // right attached database.
  return FProviderTableName.empty() ? TableName() : FProviderTableName;
}

const TSQLiteCommandClass& TSQLiteCommandClass::Instance() {
  static TSQLiteCommandClass instance;
  return instance;
}

std::unique_ptr<TCRCommand> TSQLiteCommandClass::NewCommand() const {
  return std::make_unique<TSQLiteCommand>();
}

std::unique_ptr<TSQLInfo> TSQLiteCommandClass::NewSQLInfo() const {
  return std::make_unique<TSQLiteInfo>(GetParserClass());
}

TSQLParserClass TSQLiteCommandClass::GetParserClass() const { return NewLiteParser; }

std::unique_ptr<TCRMapRules> TSQLiteCommandClass::NewMapRules() const {
  return std::make_unique<TLiteMapRules>();
}

TTableInfoClass TSQLiteCommandClass::GetTableInfoClass() const { return NewSQLiteTableInfo; }

// ---------------------------------------------------------------------------------------------
// Connection

TSQLiteConnection::TSQLiteConnection() : FAPI(std::make_unique<TSQLite3API>()) {}

TSQLiteConnection::~TSQLiteConnection() {
  // Closing can raise, for instance when statements are still open, and a destructor must not let
  // an exception out.
  try {
    Disconnect();
  } catch (...) {
  }
  // The internal command's statement belongs to the database; the managers unregister nothing
  // once it is closed.
  InternalCommand.reset();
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
  // Built lazily through NewTypes, the single place that decides which converter class a
  // connection uses.
  if (!FTypes) FTypes = NewTypes();
  return *FTypes;
}

std::unique_ptr<TSQLiteTypes> TSQLiteConnection::NewTypes() {
  return std::make_unique<TSQLiteTypes>(this);
}

std::unique_ptr<TSQLiteFunctionManager> TSQLiteConnection::NewFunctionManager() {
  return std::make_unique<TSQLiteFunctionManager>(this);
}

TSQLiteCollationManager& TSQLiteConnection::GetCollationManager() {
  if (!FCollationManager) FCollationManager = std::make_unique<TSQLiteCollationManager>(this);
  return *FCollationManager;
}

TSQLiteFunctionManager& TSQLiteConnection::GetFunctionManager() {
  if (!FFunctionManager) FFunctionManager = NewFunctionManager();
  return *FFunctionManager;
}

void TSQLiteConnection::RegisterDefaultFunctions() { RegisterMathFunctions(GetFunctionManager()); }

int TSQLiteConnection::OpenFlags() const {
  // Mode 2 opens read-only and any other value read-write. Exactly one of the two cache flags is
  // added below, and URI handling is always on, so a "file:" name works as the database name.
  int flags = OpenMode == 2 ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite refuses CREATE together with READONLY (misuse): a read-only open never creates.
  if (CreateDatabase && OpenMode != 2) flags |= SQLITE_OPEN_CREATE;
  flags |= EnableSharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
  return flags | SQLITE_OPEN_URI;
}

void TSQLiteConnection::Connect(const std::string& connectString) {
  // A second Connect on an open connection does nothing; changed settings that count at open time
  // need a Disconnect first.
  if (Connected) return;
  // Refused before the library is loaded or a file is touched, so a wrong combination leaves
  // nothing to clean up.
  if (EncryptionAlgorithm == leDefault && !EncryptionKey.empty())
    throw Exception(SEncryptionKeyWithoutAlgorithm);
  TSQLite3API& api = *FAPI;
  try {
    // The library is loaded once and kept over reconnects. Mode and file name are set before Load,
    // which takes no arguments of its own.
    if (!api.Loaded()) {
      api.Direct = Direct;
      api.LibraryName = ClientLibrary;
      api.Load();
    }
    api.DatabaseHandle = nullptr;
    // An algorithm remembered by RunCodecStatement during an earlier session must not be inherited
    // by files attached in this one.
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
    if (!EncryptionKey.empty()) {
      // The cipher is chosen before the key is handed over, and both come before the first read of
      // the file, since reading the schema below already needs them.
      ExecSQL(std::string("PRAGMA encryption=") + LiteEncryptionAlgorithmName(EncryptionAlgorithm));
      Check(api.sqlite3_key(db, EncryptionKey.data(), static_cast<int>(EncryptionKey.size())));
      // Statement journals and temporary tables hold page images and rows in plain text: keep
      // them in memory.
      ExecSQL("PRAGMA temp_store = MEMORY");
    }
    // From here on results carry extended codes, which is why the busy test works on the low byte
    // alone.
    Check(api.sqlite3_extended_result_codes(db, 1));
    // Reading the schema verifies the key; a database busy or locked by someone else is still
    // a database.
    try {
      ExecSQL("select * from sqlite_master");
    } catch (const ESQLiteError& e) {
      if (!IsBusyOrLocked(e.ErrorCode)) throw;
    }
    // The handle is known to be usable now, and the settings are pushed to it one after another.
    // If one of them fails, the handler below closes the handle and sets the flag back.
    Connected = true;
    // The number of bytes reserved per character in 8-bit mode, as UTF-8 needs up to four.
    // ChooseKind multiplies declared lengths by it, so VARCHAR(10) gets room for 40 bytes.
    CharWidthFactor = UseUnicode ? 1 : 4;
    ApplyLockingMode();
    ApplySynchronous();
    ApplyJournalMode();
    ApplyBusyTimeout();
    ApplyReadUncommitted();
    ApplyForeignKeys();
    if (DefaultCollations) GetCollationManager().RegisterDefaultCollations();
    if (EnableLoadExtension) ApplyLoadExtension();
    // Marks the handle as opened by this object, which makes Disconnect close it; AssignConnect
    // clears the mark for a borrowed handle.
    NativeConnection = true;
    RegisterDefaultFunctions();
    // The default functions have joined the manager just before, so this one call covers them
    // together with those added earlier by the application.
    GetFunctionManager().RegisterAll();
    TCRConnection::Connect(connectString);
  } catch (const EFailOver&) {
    // Fail-over leaves without the cleanup below, so the handle and the Connected flag stay as
    // they are at this point, and nothing is raised.
    return;
  } catch (...) {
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
  // Cleared before anything can fail: if closing raises further down, the object already counts as
  // disconnected and a repeated call returns at once.
  Connected = false;
  // A cached statement would keep the database from closing.
  InternalCommand.reset();
  TSQLite3API& api = *FAPI;
  // Only a handle opened by this object is closed. One taken over through AssignConnect is dropped
  // further down and stays open for its owner.
  if (NativeConnection && api.DatabaseHandle) {
    const int rc = api.sqlite3_close(api.DatabaseHandle);
    if (rc != SQLITE_OK) {
      std::string message;
      // The error text belongs to the handle, so it is read before the handle is given up.
      const int code = GetErrorInfo(rc, message);
      // Statements still open keep the handle: it is handed to SQLite to close once the last of
      // them is finalized, so that the file is never left open after the error is reported.
      if ((rc & 0xFF) == SQLITE_BUSY) api.sqlite3_close_v2(api.DatabaseHandle);
      // The fields are put into the disconnected state before ProcessError, because that call does
      // not return.
      api.DatabaseHandle = nullptr;
      NativeConnection = true;
      ProcessError(code, message);
    }
  }
  api.DatabaseHandle = nullptr;
  NativeConnection = true;
}

void TSQLiteConnection::Ping() { ExecSQL("SELECT 1"); }

void TSQLiteConnection::Assign(const TCRConnection& source) {
  TCRConnection::Assign(source);
  // A source of another provider contributes the common settings copied by the base class and
  // nothing more.
  const auto* src = dynamic_cast<const TSQLiteConnection*>(&source);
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
  // The library table is taken over from the source, but not its open database: with the same
  // handle in both objects, each would close it.
  FAPI->Unload();
  FAPI->Assign(*src->FAPI);
  FAPI->DatabaseHandle = nullptr;
}

void TSQLiteConnection::AssignConnect(TCRConnection* source) {
  if (source == this) return;
  // The old connection goes first, even if the source then proves to be of another class; in that
  // case this object simply ends up disconnected.
  Disconnect();
  auto* src = dynamic_cast<TSQLiteConnection*>(source);
  if (!src) return;
  Assign(*src);
  // Assign has just cleared the handle. The API object is copied a second time so that the
  // source's handle can come with it, and Connected is then read from the result.
  FAPI->Assign(*src->FAPI);
  if (InternalTransaction && src->InternalTransaction)
    InternalTransaction->AssignConnect(src->InternalTransaction.get());
  Connected = FAPI->DatabaseHandle != nullptr;
  // The handle stays the property of the source, so Disconnect on this object forgets it without
  // closing it. The source has to stay connected while this one is in use.
  NativeConnection = false;
}

std::string TSQLiteConnection::GetClientVersion() {
  // The version is a property of the library and needs no open database, so the library is loaded
  // here when Connect has not done so yet.
  if (!FAPI->Loaded()) FAPI->Load();
  return FAPI->sqlite3_libversion();
}

// SQLite runs inside the process, so the library is client and server in one.
std::string TSQLiteConnection::GetServerVersion() { return GetClientVersion(); }

std::string TSQLiteConnection::GetServerVersionFull() {
  std::string text = GetClientVersion();
  if (FAPI->Direct) text += " (direct access)";
  return text;
}

void TSQLiteConnection::BreakExecution() {
  // sqlite3_interrupt makes statements running on this handle stop with SQLITE_INTERRUPT at the
  // next chance. It may be called from another thread as long as the handle is not closed
  // meanwhile.
  if (Connected) FAPI->sqlite3_interrupt(FAPI->DatabaseHandle);
}

void TSQLiteConnection::SetLimit(int id, int value) {
  // Needs an open handle. SQLite leaves the limit as it is when the value is negative; the
  // previous value it returns is dropped here.
  FAPI->sqlite3_limit(FAPI->DatabaseHandle, id, value);
}

int TSQLiteConnection::GetErrorInfo(int code, std::string& message) const {
  // Starts as the code passed in, so it is still a usable answer if the lookup leaves it alone.
  int errorCode = code;
  GetSQLiteErrorInfo(*FAPI, code, errorCode, message);
  return errorCode;
}

void TSQLiteConnection::Check(int resultCode) {
  if (resultCode == SQLITE_OK) return;
  std::string message;
  // Code and message are collected first and handed on together, as fail-over handling may run
  // other statements on the connection before the error is raised.
  const int code = GetErrorInfo(resultCode, message);
  ProcessError(code, message);
}

void TSQLiteConnection::ProcessError(int errorCode, const std::string& message) {
  ESQLiteError error(errorCode, message);
  bool fail = true;
  // Gives fail-over a chance to clear the flag. Either way this method ends in an exception,
  // ESQLiteError or the silent EAbort, and callers such as StepStatement count on not getting
  // control back.
  ProcessFailOver(error, fail);
  if (fail) throw error;
  throw EAbort();
}

std::string TSQLiteConnection::QuoteNameIfNeeded(const std::string& name) {
  TSQLInfo& info = GetSQLInfo();
  // The name is reduced to its plain form and quoted again only where needed. A quoted "order"
  // becomes order, is found to be a keyword and gets its quotes back, so both spellings of a name
  // lead to the same text.
  std::string result = info.IsQuoted(name) ? info.UnQuote(name) : name;
  const bool isKeyword =
      LiteParserVirtual::LiteKeywordLexems().IndexOf(AsciiUpperCase(result)) >= 0 ||
      ::sqlite3_keyword_check(result.data(), static_cast<int>(result.size())) != 0;
  // A dot inside a plain name has to be quoted as well, or the name would later be split into
  // database and table.
  if (info.QuotesNeeded(result) || isKeyword || result.find('.') != std::string::npos)
    result = info.QuoteName(result);
  return result;
}

std::u16string TSQLiteConnection::DecodeWideStringEx(const char* text, bool unicode) {
  (void)unicode;  // the process's 8-bit text is UTF-8 as well
  return text ? UTF8ToUTF16(text) : std::u16string();
}

void TSQLiteConnection::ApplyLockingMode() {
  ExecSQL(std::string("PRAGMA locking_mode = ") + (LockingMode == 1 ? "EXCLUSIVE" : "NORMAL"));
}

void TSQLiteConnection::ApplySynchronous() {
  static const char* const names[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  // Values above 3 fall back to NORMAL, which also keeps the index within the table.
  ExecSQL(std::string("PRAGMA synchronous = ") + names[Synchronous <= 3 ? Synchronous : 1]);
}

void TSQLiteConnection::ApplyJournalMode() {
  static const char* const names[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  if (JournalMode <= 5) ExecSQL(std::string("PRAGMA journal_mode = ") + names[JournalMode]);
}

void TSQLiteConnection::ApplyBusyTimeout() {
  // Installs SQLite's own waiting inside a call, while RetryBusy repeats whole calls on top of it.
  // A value of zero or less removes the handler, so a locked database answers at once.
  Check(FAPI->sqlite3_busy_timeout(FAPI->DatabaseHandle, BusyTimeout));
}

void TSQLiteConnection::ApplyReadUncommitted() {
  ExecSQL(ReadUncommitted ? "PRAGMA read_uncommitted = true" : "PRAGMA read_uncommitted = false");
}

void TSQLiteConnection::ApplyForeignKeys() {
  ExecSQL(ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

void TSQLiteConnection::ApplyDefaultCollations() {
  if (DefaultCollations)
    GetCollationManager().RegisterDefaultCollations();
  else
    GetCollationManager().UnregisterDefaultCollations();
}

void TSQLiteConnection::ApplyLoadExtension() {
  // The flag is passed in both directions: Connect comes here only to switch loading on, while
  // SetProp may also switch it off on a live connection.
  Check(FAPI->sqlite3_enable_load_extension(FAPI->DatabaseHandle, EnableLoadExtension ? 1 : 0));
}

bool TSQLiteConnection::SetProp(int code, const Variant& value) {
  // Byte settings keep the low eight bits of the value, so 257 is stored as 1; a negative number
  // is cut the same way.
  auto byte = [&]() { return static_cast<uint8_t>(value.AsInteger() & 0xFF); };
  switch (code) {
    case pkDatabase: Database = value.AsString(); return true;
    case pkClientLibrary: ClientLibrary = value.AsString(); return true;
    case pkUseUnicode: UseUnicode = value.AsBoolean(); return true;
    case pkAnsiText: {
      const bool v = value.AsBoolean();
      // A change closes the connection, because the setting is not applied to an open one. The
      // order matters little to the caller, but the next Connect sees the new value.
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
      // Settings of this sort are stored and, on a live connection, pushed to SQLite at once.
      // Settings stored without such a call, like the database name or the cache mode, take effect
      // at the next Connect.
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
        // A library loaded for the other mode is unloaded, since Connect loads one only if none is
        // present and would otherwise go on with the old one.
        if (FAPI->Loaded() && FAPI->Direct != v) FAPI->Unload();
        Direct = v;
        // The page codec works in direct mode alone, so leaving that mode also resets the
        // algorithm to the default.
        if (!v && EncryptionAlgorithm != leDefault)
          SetProp(pkEncryptionAlgorithm, static_cast<int32_t>(leDefault));
      }
      return true;
    }
    case pkCreateDatabase: CreateDatabase = value.AsBoolean(); return true;
    case pkEncryptionAlgorithm: EncryptionAlgorithm = byte(); return true;
    case pkOpenMode: {
      const uint8_t v = byte();
      // The mode is turned into open flags and cannot be changed on an open handle, hence the
      // disconnect when it really differs.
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
    // Readable only: SetProp has no case for it, since the value comes from the last executed
    // command.
    case pkLastInsertId: value = LastInsertId; return true;
    case pkForeignKeys: value = ForeignKeys; return true;
    case pkDirect: value = Direct; return true;
    case pkCreateDatabase: value = CreateDatabase; return true;
    // Byte settings are widened to a 32-bit integer, so the Variant holds a number whatever small
    // type the field has.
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
  if (Connections.empty()) throw Exception(SNoConnectionsInTransaction);
  // BEGIN, COMMIT and the savepoint commands all go to the first connection of the list.
  return *Connections[0];
}

void TSQLiteTransaction::StartTransaction() {
  TCRConnection& connection = FirstConnection();
  if (!connection.GetConnected()) throw Exception(SConnectionInTransactionNotActive);
  const char* mode;
  // Levels up to 2 begin deferred and take no lock until the first read or write. Levels 3 and 4
  // begin immediate and claim the write lock at once. Higher ones raise before any SQL is sent.
  if (IsolationLevel <= 2)
    mode = "DEFERRED";
  else if (IsolationLevel <= 4)
    mode = "IMMEDIATE";
  else
    throw Exception(SUnsupportedIsolationLevel);
  connection.ExecSQL(std::string("BEGIN ") + mode);
  // Both flags follow the BEGIN, so a begin that failed leaves the object outside a transaction.
  InTransaction = true;
  OwnBegin = true;
}

void TSQLiteTransaction::Commit() {
  CheckActive();
  // The flag below is cleared after the SQL has succeeded. A COMMIT that fails as busy leaves
  // SQLite's transaction open, and the object still counts as active, so the commit can be
  // repeated.
  if (OwnBegin) FirstConnection().ExecSQL("COMMIT");
  InTransaction = false;
}

void TSQLiteTransaction::Rollback() {
  CheckActive();
  // A transaction adopted from another object is only marked as ended here; the SQL is left to the
  // object that sent the BEGIN.
  if (OwnBegin) FirstConnection().ExecSQL("ROLLBACK");
  InTransaction = false;
}

void TSQLiteTransaction::Savepoint(const std::string& name) {
  CheckActive();
  // The name goes into the SQL exactly as given, so one that needs quotes has to arrive quoted.
  // The same holds for release and rollback below, and the three must spell it alike.
  FirstConnection().ExecSQL("SAVEPOINT " + name);
}

void TSQLiteTransaction::ReleaseSavepoint(const std::string& name) {
  CheckActive();
  FirstConnection().ExecSQL("RELEASE SAVEPOINT " + name);
}

void TSQLiteTransaction::RollbackToSavepoint(const std::string& name) {
  CheckActive();
  // SQLite undoes the changes made since the savepoint but keeps the savepoint itself, so it can
  // be rolled back to again or released later.
  FirstConnection().ExecSQL("ROLLBACK TO SAVEPOINT " + name);
}

void TSQLiteTransaction::AssignConnect(TCRTransaction* source) {
  TCRTransaction::AssignConnect(source);
  // The BEGIN was sent by the source, so ending this object must not send a second COMMIT or
  // ROLLBACK for the same transaction.
  OwnBegin = false;
}

// ---------------------------------------------------------------------------------------------
// Command

TSQLiteCommand::TSQLiteCommand() { InitDateTimeFormats(); }

TSQLiteCommand::~TSQLiteCommand() {
  // Statements belong to the database; a command never outlives its handle's finalization.
  CloseStatement();
}

void TSQLiteCommand::SetConnection(TCRConnection* connection) {
  if (connection == Connection) return;
  TCRCommand::SetConnection(connection);
  // A connection of another provider leaves this pointer null, and Prepare then reports that no
  // connection is defined.
  FConnection = dynamic_cast<TSQLiteConnection*>(connection);
}

void TSQLiteCommand::SetSQL(const std::string& sql) {
  TCRCommand::SetSQL(sql);
  // New text throws away the progress made in the old one; with no bytes remaining, Prepare starts
  // at the beginning of the new text.
  FTail = nullptr;
  FRemainingBytes = 0;
}

// Walks the lexems of the text and copies it to the output in pieces, each ending at a parameter
// marker. Markers are matched with or added to the parameter list and recorded through
// AddParamInfo. Apart from quoted parameter names, the text comes out unchanged.
std::string TSQLiteCommand::ParseSQL(const std::string& sql, TParamDescs* params,
                                     const std::string& /*renamePrefix*/) {
  FRowReturningPragma = false;
  StatementType = stUnknown;
  ParamsInfo.Clear();
  if (params == nullptr) throw Exception(SParamsCannotBeNil);
  // With scanning off, the list stays as the caller filled it and markers are only looked up in
  // it, so no parameter is added below.
  if (ScanParams) params->Clear();
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  // Quotes have to survive in the lexem, since the code below recognizes a quoted parameter name
  // by them.
  parser->KeepQuotes = true;
  parser->DecSeparator = '.';
  std::string out;
  out.reserve(sql.size());
  size_t copyPos = 0;
  int counter = 1;
  bool first = true;
  bool pragma = false;
  TLexemCode prev = lxEndOfText;
  std::string lexem;
  const TSQLiteInfo& info = SQLiteInfo();
  for (;;) {
    TLexemCode code = parser->GetNext(lexem);
    if (code == lxEndOfText) break;
    // The first lexem alone decides the statement type here. WITH counts as a select even when it
    // prefixes an INSERT; ChangesRows makes that finer distinction at execution.
    if (first) {
      first = false;
      switch (code) {
        case lxDelete: StatementType = stDelete; break;
        case lxInsert: StatementType = stInsert; break;
        case lxSelect:
        case lxWith: StatementType = stSelect; break;
        case lxUpdate: StatementType = stUpdate; break;
        default: break;
      }
    }
    if (code == lxLitePragma) {
      pragma = true;
    } else if (pragma && !FRowReturningPragma &&
               IsRowReturningPragma(AsciiLowerCase(lexem))) {
      StatementType = stOtherQuery;
      FRowReturningPragma = true;
    }
    if (code != lxColon && code != lxQuestion) {
      prev = code;
      continue;
    }
    // The parser already stands behind the marker, so the marker's own position is one less.
    const size_t markerPos = static_cast<size_t>(parser->CurrPos() - 1);
    std::string name;
    std::string sqlName;  // what replaces a quoted name in the text
    int number = 0;       // N of a ?N marker
    if (code == lxQuestion && prev != lxBackSlash) {
      // A number SQLite does not take (0, past its highest) is left to SQLite to refuse.
      int highestNumber = 32766;
      if (FConnection != nullptr && FConnection->GetAPI().DatabaseHandle != nullptr &&
          FConnection->GetAPI().sqlite3_limit != nullptr) {
        TSQLite3API& api = FConnection->GetAPI();
        highestNumber = api.sqlite3_limit(api.DatabaseHandle, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
      }
      std::string digits;
      // The digits must follow the marker directly. For "?12" with the marker at 10, the parser
      // stands at 13, and 13 - 2 = 11 = 10 + 1. "? 12" fails this test. At most nine digits keep
      // std::stoi within an int, and the digit check turns away forms such as "1.5".
      if (parser->GetNext(digits) == lxNumber && digits.size() <= 9 &&
          parser->CurrPos() - static_cast<int64_t>(digits.size()) ==
              static_cast<int64_t>(markerPos + 1) &&
          digits.find_first_not_of("0123456789") == std::string::npos &&
          std::stoi(digits) > 0 && std::stoi(digits) <= highestNumber) {
        number = std::stoi(digits);
        name = std::to_string(number);
      } else {
        // The lexem read ahead is returned and the marker named by its turn: p1, p2 and so on,
        // counted over the whole text. BindParams builds the same names from its own count, so the
        // two have to stay alike.
        parser->Back();
        name = "p" + std::to_string(counter++);
      }
    } else {
      std::string nameLexem;
      const TLexemCode nameCode = parser->GetNext(nameLexem);
      // A colon without a name behind it is ordinary text: the lexem goes back and scanning
      // continues. Codes of 100 and up are keywords, so ":select" still names a parameter.
      if (nameCode != lxIdentifier && nameCode != lxNumber && nameCode < 100) {
        parser->Back();
        prev = code;
        continue;
      }
      if (info.IsQuoted(nameLexem)) {
        name = info.UnQuote(nameLexem);
        // SQLite's own markers allow no blanks, so a quoted "my col" becomes my_col in the text as
        // well as in the parameter list.
        for (char& ch : name)
          if (ch == ' ') ch = '_';
        sqlName = name;
      } else {
        name = nameLexem;
      }
    }
    const size_t endPos = static_cast<size_t>(parser->CurrPos());
    TParamDesc* param = nullptr;
    if (ScanParams && number > 0) {
      // SQLite binds ?N as the N-th value and gives every other new marker the number after the
      // highest so far: the parameters stand in that order, one for each number up to the
      // highest (a number no marker uses still takes a value).
      for (int k = params->Count() + 1; k <= number; ++k) AddParam()->SetName(std::to_string(k));
      param = params->FindParam(name);
      // The number can belong to a parameter listed under another name: in ":a, ?1" the second
      // marker means the first value, so it shares parameter a.
      if (param == nullptr) param = params->GetItem(number - 1);
    } else if (ScanParams) {
      // A name used twice finds its first entry, so both markers share one parameter and one
      // value.
      param = params->FindParam(name);
      if (param == nullptr) param = AddParam();
      param->SetName(name);
    } else {
      param = params->FindParam(name);
      if (param == nullptr && number > 0 && number <= params->Count())
        param = params->GetItem(number - 1);
    }
    if (sqlName.empty()) {
      out.append(sql, copyPos, endPos - copyPos);
    } else {
      // The marker character itself is still copied, and the plain name takes the place of the
      // quoted one behind it.
      out.append(sql, copyPos, markerPos + 1 - copyPos);
      out += sqlName;
    }
    AddParamInfo(name, static_cast<int32_t>(markerPos + 1), static_cast<int32_t>(out.size()),
                 param);
    // Everything before this point is in the output now; what follows the last marker is appended
    // after the loop.
    copyPos = endPos;
    prev = code;
  }
  if (copyPos < sql.size()) out.append(sql, copyPos, std::string::npos);
  return out;
}

void TSQLiteCommand::DetectSQLTypeOf(const std::string& sql) {
  // Unlike ParseSQL, this scan does not stop at an unknown first word. It goes on until a known
  // keyword turns up outside parentheses or the text ends, so a leading EXPLAIN, for example, is
  // passed over.
  StatementType = stUnknown;
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  std::string lexem;
  int depth = 0;
  for (;;) {
    const TLexemCode code = parser->GetNext(lexem);
    if (code == lxEndOfText) return;
    if (code == lxLeftParen) ++depth;
    if (code == lxRightParen) --depth;
    if (depth != 0) continue;
    switch (code) {
      case lxDelete: StatementType = stDelete; return;
      case lxInsert: StatementType = stInsert; return;
      case lxSelect:
      case lxWith: StatementType = stSelect; return;
      case lxUpdate: StatementType = stUpdate; return;
      case lxLiteCreate: StatementType = stCreate; return;
      case lxLiteDrop: StatementType = stDrop; return;
      case lxLiteAlter: return;
      case lxLitePragma:
        for (;;) {
          if (parser->GetNext(lexem) == lxEndOfText) return;
          if (IsRowReturningPragma(AsciiLowerCase(lexem))) {
            StatementType = stOtherQuery;
            return;
          }
        }
      default: break;
    }
  }
}

// Repeats a call while SQLite answers busy or locked and a busy timeout is set; any other result
// goes back to the caller at once, errors included. The callable has to be repeatable, as a
// compile or a step is.
template <class F>
int TSQLiteCommand::RetryBusy(F&& call) {
  // Tick counts are compared by their difference, which stays right across a wrap. Without a
  // busy timeout there is nothing to measure (the clock is not read for every row fetched).
  const uint64_t start = FConnection->BusyTimeout > 0 ? GetTickCount64() : 0;
  for (;;) {
    const int rc = call();
    const int timeout = FConnection->BusyTimeout;
    if (timeout <= 0 || !IsBusyOrLocked(rc)) return rc;
    if (GetTickInterval64(start, GetTickCount64()) > static_cast<uint64_t>(timeout) * 1000u)
      return rc;
    // A short pause between attempts leaves the processor to the connection that holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TSQLiteCommand::Check(int resultCode) { FConnection->Check(resultCode); }

void TSQLiteCommand::Prepare() {
  // A statement that is already compiled is kept, so callers may call this without asking first.
  if (FStmt != nullptr) return;
  if (FConnection == nullptr) throw Exception(SConnectionNotDefined);
  // Text of blanks alone is refused here. Text with nothing but comments passes and compiles to a
  // null statement, which InternalExecute treats as nothing to run.
  if (Trimmed(NativeSQL).empty()) throw Exception(SEmptySQLStatement);
  // Zero remaining bytes mean a fresh start. The text is copied because the start and tail
  // pointers refer to its characters and must stay valid while one statement after another is
  // compiled from it.
  if (FRemainingBytes == 0) {
    FRemaining = NativeSQL;
    FRemainingBytes = static_cast<int64_t>(FRemaining.size());
    FStatementStart = FRemaining.data();
    FNamelessBefore = 0;
  }
  InternalPrepare();
  FCursorState = cuPrepared;
}

void TSQLiteCommand::InternalPrepare() {
  TSQLite3API& api = FConnection->GetAPI();
  const char* tail = nullptr;
  // SQLite takes the length as an int, so a longer remainder is capped.
  const int length = static_cast<int>(std::min<int64_t>(FRemainingBytes, INT32_MAX));
  const int rc = RetryBusy([&] {
    TCodecCommandScope codecScope;
    return api.sqlite3_prepare_v2(api.DatabaseHandle, FStatementStart, length, &FStmt, &tail);
  });
  if (rc != SQLITE_OK) {
    // Set to null so that nobody finalizes or steps a statement that was not compiled.
    FStmt = nullptr;
    // A command class may repair the cause in Check and prepare the same text again (which
    // then also moves past it); when Check raises, the next Prepare starts from the beginning.
    try {
      Check(rc);
    } catch (...) {
      FRemainingBytes = 0;
      throw;
    }
    return;
  }
  if (tail == nullptr) tail = FStatementStart + length;
  // What SQLite consumed is subtracted, and then blanks are skipped. After "SELECT 1; " two steps
  // lead to zero bytes left, so trailing blanks are not taken for another statement.
  FRemainingBytes = std::max<int64_t>(0, FRemainingBytes - (tail - FStatementStart));
  while (FRemainingBytes > 0 && IsBlankByte(*tail)) {
    ++tail;
    --FRemainingBytes;
  }
  FTail = tail;
}

void TSQLiteCommand::CloseStatement() {
  if (FStmt == nullptr) return;
  // Without a connection there is no library table to finalize through, and the pointer is just
  // dropped.
  if (FConnection) FConnection->GetAPI().sqlite3_finalize(FStmt);  // its result repeats an error
  FStmt = nullptr;
}

void TSQLiteCommand::Unprepare() {
  // A text of only comments prepares no statement but still counts as prepared.
  if (FStmt == nullptr && FCursorState == cuInactive) return;
  CloseStatement();
  FCursorState = cuInactive;
  CommandResultKind = rkUnknown;
  // Clearing alone keeps the capacity; shrinking as well lets a large conversion buffer go with
  // the statement.
  FConvBuffer.clear();
  FConvBuffer.shrink_to_fit();
  TCRCommand::Unprepare();
}

void TSQLiteCommand::Execute() {
  // A command that has been executed and not closed is not run again. The record set sets the
  // state back to cuPrepared when it closes, which makes a new run possible.
  if (FCursorState > cuPrepared) return;
  try {
    InternalExecute();
  } catch (...) {
    // For a record set the event is left to TSQLiteRecordSet::ExecuteCommand, which fires it when
    // its own work is done; firing here too would report one execution twice.
    if (!ExecutingForRecordSet && OnAfterExecute) OnAfterExecute(false);
    throw;
  }
  if (!ExecutingForRecordSet && OnAfterExecute) OnAfterExecute(true);
}

void TSQLiteCommand::StepStatement() {
  TSQLite3API& api = FConnection->GetAPI();
  const int rc = RetryBusy([&] { return api.sqlite3_step(FStmt); });
  // Kept for others to read: ExecuteCommand, FetchBlock and DetectTypes learn from it whether the
  // statement stands on a row or has ended.
  FLastStepResult = rc;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    // A statement that failed is reset so that its locks go; the failure is reported as stepped.
    std::string message;
    // Code and text are taken before the reset, so they describe the step itself. ProcessError
    // raises, so no caller goes on after a failed step.
    const int code = FConnection->GetErrorInfo(rc, message);
    api.sqlite3_reset(FStmt);
    FConnection->ProcessError(code, message);
  }
}

// Runs the text once per batch row, and within a row one statement after another. A statement is
// bound, stepped once and, if it returns rows, left standing on the first. The last statement of
// the text is the one that stays in FStmt for fetching.
void TSQLiteCommand::InternalExecute() {
  TSQLite3API& api = FConnection->GetAPI();
  RowsAffected = 0;
  BatchProcessedRows = 0;
  const int iters = std::max(BatchIters, 1);
  // The marker map and the format settings are reused from row to row within one run; they start
  // empty because parameters may have changed since the last run.
  FBindStmt = nullptr;
  FBindFormats.reset();
  // The rows of a batch bind text in place (see BindTerminatedText); afterwards the statement
  // gets copies, as it keeps its last bindings.
  struct TKeepsTextReset {
    TSQLiteCommand& Command;
    // Being a destructor, this also runs when a row raises, so no binding is left pointing into
    // parameter values that may change afterwards.
    ~TKeepsTextReset() { Command.CopyHeldTexts(); }
  } keepsTextReset{*this};
  // Whether a statement changes rows depends on its text alone: parsed once for a batch's rows.
  std::string changesText;
  bool changesKnown = false, changes = false;
  auto changesRows = [&](std::string_view statement) {
    // A batch runs the same statement many times, and comparing text is cheaper than parsing it. A
    // text of several statements replaces the remembered one at each change.
    if (!changesKnown || statement != changesText) {
      changes = ChangesRows(statement);
      changesText.assign(statement);
      changesKnown = true;
    }
    return changes;
  };
  for (int i = 0; i < iters; ++i) {
    const int row = BatchOffset + i;
    // True when this row compiles the statement itself; it then also releases it at the end. A
    // caller that prepared beforehand keeps its statement.
    const bool preparedHere = FStmt == nullptr && FCursorState == cuInactive;
    bool several = false;
    if (preparedHere) {
      Prepare();
      FBindStmt = nullptr;  // a statement prepared anew may take a finalized one's address
      FBindFormats.reset();
    }
    try {
      if (FStmt == nullptr) {
        // Only blanks and comments: nothing to run.
        CommandResultKind = rkNoResultSet;
        FLastStepResult = SQLITE_DONE;
      } else {
        const char* statementStart = FStatementStart;
        for (;;) {
          // Ranges from the start of this statement to the start of the next one, blanks in
          // between included.
          const std::string_view text(statementStart,
                                      static_cast<size_t>(FTail - statementStart));
          bool attach = false;
          std::string attachKey;
          uint8_t attachAlgorithm = leDefault;
          // A true answer means the statement has been carried out by the codec and must not be
          // stepped. A false one may still have set the attach values for the step below.
          if (api.Direct && RunCodecStatement(text, row, attach, attachKey, attachAlgorithm)) {
            CommandResultKind = rkNoResultSet;
            FLastStepResult = SQLITE_DONE;
          } else {
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset has to come before BindParams.
            api.sqlite3_reset(FStmt);
            // In place only for a statement that returns no rows: each row runs to its end
            // while the parameters' values stay put.
            FBindKeepsText = iters > 1 && api.sqlite3_column_count(FStmt) == 0;
            BindParams(row, true);
            if (attach) {
              {
                // The key and algorithm are in force only while the ATTACH itself runs; the inner
                // block ends the scope before the next call.
                TCodecAttachScope scope(attachKey, attachAlgorithm);
                StepStatement();
              }
              if (!attachKey.empty()) KeepTempDataInMemory();
            } else {
              StepStatement();
            }
            DetectResultKind();
          }
          // sqlite3_changes keeps its last value when a statement changes no rows, so adding it
          // after a CREATE would count earlier rows again. Inserting two rows and then creating a
          // table gives 2 and not 4.
          if (CommandResultKind != rkResultSet &&
              changesRows(std::string_view(statementStart,
                                           static_cast<size_t>(FTail - statementStart))))
            RowsAffected += api.sqlite3_changes(api.DatabaseHandle);
          if (FRemainingBytes <= 0) break;
          // The next statement of the text.
          sqlite3_stmt* kept = FStmt;
          // The old statement is held aside until the next one has compiled. If only comments
          // follow, nothing new arises, and the old one goes back into its place so that its rows
          // can still be fetched.
          FStmt = nullptr;
          FStatementStart = FTail;
          statementStart = FStatementStart;
          FBindStmt = nullptr;
          try {
            InternalPrepare();
          } catch (...) {
            // FStmt no longer refers to the old statement, so the handlers further out would not
            // release it.
            api.sqlite3_finalize(kept);
            throw;
          }
          if (FStmt == nullptr) {
            FStmt = kept;
            break;
          }
          // SQLite numbers the bare markers of each statement from 1, the parameter list over the
          // whole text. After "INSERT INTO a VALUES(?,?);" two are added, and the marker of the
          // next statement is looked up as p3.
          FNamelessBefore += NamelessCount(api, kept);
          api.sqlite3_finalize(kept);
          several = true;
        }
      }
      // Counted after the row's last statement has succeeded, so after an error it tells how many
      // rows went through.
      if (iters > 1 || BatchOffset > 0) ++BatchProcessedRows;
      FConnection->LastInsertId =
          CommandResultKind == rkResultSet ? 0
                                           : api.sqlite3_last_insert_rowid(api.DatabaseHandle);
    } catch (...) {
      // A failure part way through a text leaves the position behind its start. Zero bytes and an
      // unprepare make the next run begin with the first statement.
      if (preparedHere || several) {
        FRemainingBytes = 0;
        Unprepare();
      }
      throw;
    }
    // A text of several statements starts over for the next row; a record set keeps the last
    // statement of its last row to fetch from.
    if (preparedHere || (several && (!ExecutingForRecordSet || i + 1 < iters))) {
      FRemainingBytes = 0;
      Unprepare();
    }
  }
}

namespace {

// A schema name in double quotes, quotes doubled.
std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char ch : name) {
    quoted += ch;
    if (ch == '"') quoted += '"';
  }
  return quoted + '"';
}

// The first column of the first row of a query as text; empty when it gives none or fails.
std::string QueryText(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string text;
  // The text is copied while the statement is alive, as SQLite's pointer dies with it. After a
  // failed compile the pointer is null, and finalizing null does nothing.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return text;
}

}  // namespace

// Looks at a statement before SQLite does, in direct mode. It returns true when it carried the
// statement out completely; false lets SQLite run it, either untouched or, for ATTACH, with key
// and algorithm handed back through the references.
bool TSQLiteCommand::RunCodecStatement(std::string_view text, int row, bool& attach,
                                       std::string& attachKey, uint8_t& attachAlgorithm) {
  const TCodecStatement statement = CodecParseStatement(text);
  if (statement.Kind == TCodecStatement::ckNone) return false;
  sqlite3* db = FConnection->GetAPI().DatabaseHandle;
  if (statement.Kind == TCodecStatement::ckAttach) {
    attach = true;
    attachAlgorithm = CodecAlgorithmOf(db, "main");
    if (attachAlgorithm == leDefault) attachAlgorithm = FConnection->CodecMainAlgorithm;
    if (statement.HasKey) {
      // A literal key is taken from the text itself; any other expression is evaluated by SQLite
      // with the parameter values of this batch row.
      attachKey = statement.KeyIsLiteral ? CodecKeyText(statement.KeyExpression.data(),
                                                        static_cast<int>(
                                                            statement.KeyExpression.size()))
                                         : EvaluateKeyExpression(statement.KeyExpression, row);
      // A key that would be dropped silently would leave the new database in plain text.
      if (!attachKey.empty() && attachAlgorithm == leDefault)
        throw Exception(SCodecAttachNoAlgorithm);
    }
    return false;
  }
  // Reading a key back is not supported: SQLite's own no-op statement runs.
  if (!statement.HasValue) return false;
  const char* schema = statement.Schema.c_str();
  const std::string& name = statement.Name;
  if (name == "journal_mode") {
    // Without a schema the pragma switches every database of the connection.
    if (AsciiLowerCase(statement.Value) == "wal") {
      const bool all = !statement.SchemaNamed;
      // sqlite3_db_name returns null past the last database, which ends the walk. With a named
      // schema the condition holds on each round, and the break after the first one ends it.
      for (int i = 0; const char* dbName = all ? sqlite3_db_name(db, i) : schema; ++i) {
        if (CodecIsKeyed(db, dbName)) FConnection->ProcessError(SQLITE_ERROR, SCodecWalRefused);
        if (!all) break;
      }
    }
    return false;
  }
  if (name == "page_size") {
    // Pages are enciphered in units of the page size, so a keyed database keeps the size its
    // pages were written with (a new, empty one may still choose).
    if (CodecIsKeyed(db, schema)) {
      const std::string quoted = QuoteIdentifier(statement.Schema);
      const std::string current = QueryText(db, "PRAGMA " + quoted + ".page_size");
      const std::string pages = QueryText(db, "PRAGMA " + quoted + ".page_count");
      // Asking for the size the database already has is let through, as is any size while it has
      // no pages.
      if (pages != "0" && current != statement.Value)
        FConnection->ProcessError(SQLITE_ERROR, SCodecPageSizeFixed);
    }
    return false;
  }
  if (name == "encryption") {
    const uint8_t algorithm = CodecAlgorithmByName(statement.Value);
    // When the algorithm could not be set on the main database, it is remembered on the
    // connection. A later ATTACH finds it there.
    if (!CodecSetAlgorithm(db, schema, algorithm) && AsciiLowerCase(statement.Schema) == "main")
      FConnection->CodecMainAlgorithm = algorithm;
    return true;
  }
  std::string key = CodecKeyText(statement.Value.data(), static_cast<int>(statement.Value.size()));
  // The hexadecimal variants put the decoded bytes in place of the text converted above, and raise
  // when the value cannot be decoded.
  if ((name == "hexkey" || name == "hexrekey") && !CodecHexKeyText(statement.Value, key))
    throw Exception(SCodecInvalidHexKey);
  std::string error;
  // The two "rekey" names rewrite the pages of the existing database under the new key; the others
  // only set the key the pages are read and written with.
  const int rc = name == "rekey" || name == "hexrekey"
                     ? CodecRewriteDatabase(db, schema, key, error)
                     : CodecSetKeyForDb(db, schema, key, error);
  // A specific message from the codec is preferred to SQLite's general text for the same code.
  if (rc != SQLITE_OK)
    FConnection->ProcessError(rc, error.empty() ? TCustomSQLite3API::GetErrorText(rc) : error);
  return true;
}

void TSQLiteCommand::KeepTempDataInMemory() {
  // Statement journals and temporary tables hold page images and rows in plain text; with a
  // keyed database attached they stay in memory. Only while the temporary database is not open:
  // switching would drop its tables.
  TSQLite3API& api = FConnection->GetAPI();
  sqlite3* db = api.DatabaseHandle;
  sqlite3_file* temp = nullptr;
  // SQLite reports 2 for MEMORY, in which case nothing is left to do. The second test succeeds
  // only once the temporary database has a file object, which means it is open.
  if (QueryText(db, "PRAGMA temp_store") == "2" ||
      sqlite3_file_control(db, "temp", SQLITE_FCNTL_FILE_POINTER, &temp) == SQLITE_OK)
    return;
  sqlite3_stmt* stmt = nullptr;
  Check(api.sqlite3_prepare_v2(db, "PRAGMA temp_store = MEMORY", -1, &stmt, nullptr));
  const int rc = api.sqlite3_step(stmt);
  api.sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) Check(rc);
}

// Works out a key given as an expression by running it as a SELECT of its own. The command's
// statement is exchanged for that SELECT while BindParams runs, because BindParams binds to
// whatever FStmt is.
std::string TSQLiteCommand::EvaluateKeyExpression(const std::string& expression, int row) {
  TSQLite3API& api = FConnection->GetAPI();
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT " + expression;
  Check(api.sqlite3_prepare_v2(api.DatabaseHandle, sql.c_str(), -1, &stmt, nullptr));
  // The expression's markers take the statement's values: it is the ATTACH's last clause, so its
  // '?' markers are the statement's last ones.
  sqlite3_stmt* attach = FStmt;
  const int namelessBefore = FNamelessBefore;
  FStmt = stmt;
  // Shifts the count so that the expression's bare markers find their parameters. For "ATTACH ? AS
  // x KEY ?" the ATTACH has two and the expression one: 0 + 2 - 1 = 1, so the marker is looked up
  // as p2.
  FNamelessBefore += NamelessCount(api, attach) - NamelessCount(api, stmt);
  // The expression's statement is finalized at once: it gets copies of its text.
  const bool keepsText = FBindKeepsText;
  FBindKeepsText = false;
  try {
    BindParams(row);
  } catch (...) {
    // The three fields must be put back on failure as well, or the command would go on with a
    // statement that is finalized here.
    FStmt = attach;
    FNamelessBefore = namelessBefore;
    FBindKeepsText = keepsText;
    api.sqlite3_finalize(stmt);
    throw;
  }
  FStmt = attach;
  FBindKeepsText = keepsText;
  FNamelessBefore = namelessBefore;
  std::string key;
  const int rc = api.sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The blob is asked for before its length, the order SQLite prescribes, since fetching may
    // convert the value. The key is copied before the finalize below frees the memory.
    const void* data = api.sqlite3_column_blob(stmt, 0);
    key = CodecKeyText(data, api.sqlite3_column_bytes(stmt, 0));
  }
  api.sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Check(rc);
  return key;
}

void TSQLiteCommand::InternalExecuteBatch(int iters, int offset) {
  BatchIters = iters;
  BatchOffset = offset;
  // Compiling once out here serves the whole batch. Left to InternalExecute, an inactive command
  // would be compiled and released again for every row.
  const bool prepared = FStmt == nullptr && FCursorState == cuInactive;
  if (prepared) Prepare();
  try {
    Execute();
  } catch (...) {
    if (prepared) Unprepare();
    throw;
  }
  if (prepared) Unprepare();
  // A later Execute runs one row again.
  BatchIters = 1;
  BatchOffset = 0;
}

void TSQLiteCommand::BreakExecution() {
  // The interrupt works on the whole connection, so statements of other commands running there
  // stop too. An inactive command therefore leaves it alone.
  if (FCursorState != cuInactive && FConnection) FConnection->BreakExecution();
}

void TSQLiteCommand::CreateProcCall(const std::string& /*name*/) {
  throw Exception(SStoredProcNotSupported);
}

bool TSQLiteCommand::GetProp(int code, Variant& value) {
  switch (code) {
    case pkRowsAffected: value = RowsAffected; return true;
    case pkLastInsertId:
      value = FConnection ? FConnection->LastInsertId : int64_t{0};
      return true;
    default: return TCRCommand::GetProp(code, value);
  }
}

void TSQLiteCommand::InitDateTimeFormats() {
  DateSeparator = '-';
  DateFormatText = "yyyy-mm-dd";
  TimeSeparator = ':';
  TimeFormatText = "hh:nn:ss";
}

void TSQLiteCommand::SetDateTimeFormats() {
  // Starts from the ISO forms each time, so a format removed from the connection does not linger
  // from an earlier run.
  InitDateTimeFormats();
  if (!FConnection) return;
  auto separatorOf = [](const std::string& format, char fallback) {
    // The first character of the format that is a known separator wins: "dd.mm.yyyy" gives '.'. A
    // format without one, such as "yyyymmdd", keeps the default.
    for (char ch : format)
      if (ch == '-' || ch == '.' || ch == '/' || ch == ':' || ch == '\\') return ch;
    return fallback;
  };
  if (!FConnection->DateFormat.empty()) {
    DateFormatText = FConnection->DateFormat;
    DateSeparator = separatorOf(DateFormatText, DateSeparator);
  }
  if (!FConnection->TimeFormat.empty()) {
    TimeFormatText = FConnection->TimeFormat;
    TimeSeparator = separatorOf(TimeFormatText, TimeSeparator);
  }
}

void TSQLiteCommand::DetectResultKind() {
  const int columns =
      FStmt ? FConnection->GetAPI().sqlite3_column_count(FStmt) : 0;
  CommandResultKind = columns > 0 || FRowReturningPragma ? rkResultSet : rkNoResultSet;
}

void TSQLiteCommand::BindText(int index, const char* text, size_t length) {
  TSQLite3API& api = FConnection->GetAPI();
  // A null pointer would bind NULL, so it is exchanged for an empty string. SQLite copies the text
  // during the call, and the caller may free it right after.
  const int rc = api.sqlite3_bind_text(FStmt, index, text ? text : "", static_cast<int>(length),
                                       SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Check(rc);
}

void TSQLiteCommand::BindTerminatedText(int index, const char* text, size_t length, bool held) {
  // A length of -1 tells SQLite the text ends in a zero byte: reading it back (as the virtual
  // table does) then needs no terminated copy. Text with a zero byte inside keeps its length.
  const bool terminated = std::memchr(text, 0, length) == nullptr;
  const int size = terminated ? -1 : static_cast<int>(length);
  // Text held by the parameter lives until the parameter is bound again.
  const bool inPlace = held && FBindKeepsText;
  TSQLite3API& api = FConnection->GetAPI();
  const int rc = api.sqlite3_bind_text(FStmt, index, text, size,
                                       inPlace ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Check(rc);
  if (inPlace) {
    // Slot index - 1 remembers what was bound in place, so that CopyHeldTexts can bind a copy
    // later. Two things end the need for it: a new binding of the same marker, or another
    // statement.
    if (FHeldTexts.size() < static_cast<size_t>(index))
      FHeldTexts.resize(static_cast<size_t>(index));
    FHeldTexts[static_cast<size_t>(index - 1)] = {FStmt, text, size};
  }
}

void TSQLiteCommand::CopyHeldTexts() noexcept {
  // Cleared first, so that bindings made after this run are copied again.
  FBindKeepsText = false;
  if (FHeldTexts.empty()) return;
  if (FConnection) {
    TSQLite3API& api = FConnection->GetAPI();
    bool ready = false;
    for (size_t i = 0; i < FHeldTexts.size(); ++i) {
      const THeldText& held = FHeldTexts[i];
      // Only the statement still prepared keeps bindings (a finalized one may share its address
      // with a new statement, which binds anew before it runs).
      if (held.Stmt == nullptr || held.Stmt != FStmt) continue;
      if (!ready) {
        // A statement is bound only when reset; one that ran to its end loses nothing by it
        // (one that failed was reset when it failed).
        if (FLastStepResult == SQLITE_DONE) api.sqlite3_reset(FStmt);
        ready = true;
      }
      // Binds the same text at the same marker once more, this time as a copy. The results are not
      // checked, because this runs from a destructor and must not raise.
      api.sqlite3_bind_text(FStmt, static_cast<int>(i + 1), held.Text, held.Size,
                            SQLITE_TRANSIENT);
    }
  }
  FHeldTexts.clear();
}

void TSQLiteCommand::BindWideText(int index, const std::u16string& text) {
  // The converted text lives only in this function, which is enough because BindText has SQLite
  // copy it.
  const std::string utf8 = UTF16ToUTF8(text);
  BindText(index, utf8.data(), utf8.size());
}

void TSQLiteCommand::BindBlob(int index, const Variant& source) {
  TSQLite3API& api = FConnection->GetAPI();
  // A Variant may refer to another one. The reference is followed, except where it leads to a
  // by-reference object: there the original is kept, as BlobOf expects that form. BindVariant and
  // BindParams do the same.
  const Variant& value = source.Deref().VType() == varByRef ? source : source.Deref();
  const TVarType t = value.VType();
  if (t == varEmpty || t == varNull) {
    Check(api.sqlite3_bind_null(FStmt, index));
  } else if (t == varUString || t == varOleStr) {
    BindWideText(index, value.AsUString());
  } else if (value.IsArray()) {
    // Only a one-dimensional array of bytes can be read as one run of memory; others are refused
    // instead of being bound as something they are not.
    if (VarArrayDimCount(value) != 1 || !value.Array()->IsByteArray())
      throw Exception(SCannotConvertType);
    const std::span<const uint8_t> bytes = VarArrayBytes(value);
    // A zero-length blob stays a blob (a null pointer would bind NULL).
    if (bytes.empty())
      Check(api.sqlite3_bind_zeroblob(FStmt, index, 0));
    else
      Check(api.sqlite3_bind_blob(FStmt, index, bytes.data(), static_cast<int>(bytes.size()),
                                  SQLITE_TRANSIENT));
  } else if (t == varByRef) {
    TBlob* blob = BlobOf(value);
    // Brings the content together first, since only the first piece is handed to SQLite below.
    blob->Pack(0);
    PBlobPiece piece = blob->FirstPiece();
    if (blob->IsNull())
      Check(api.sqlite3_bind_null(FStmt, index));
    else if (piece == nullptr || piece->Used == 0)
      Check(api.sqlite3_bind_zeroblob(FStmt, index, 0));
    else  // the blob lives until the statement has run
      Check(api.sqlite3_bind_blob(FStmt, index, BlobPieceData(piece), piece->Used, SQLITE_STATIC));
  } else {
    const std::string text = VarToStr(value);
    BindText(index, text.data(), text.size());
  }
}

// Binds a value whose kind has no case of its own in BindParams. Strings and blobs keep their
// content, and whatever remains, numbers included, is bound as its text form.
void TSQLiteCommand::BindVariant(int index, const Variant& source) {
  TSQLite3API& api = FConnection->GetAPI();
  const Variant& value = source.Deref().VType() == varByRef ? source : source.Deref();
  const TVarType t = value.VType();
  if (t == varEmpty || t == varNull) {
    Check(api.sqlite3_bind_null(FStmt, index));
  } else if (t == varUString || t == varOleStr) {
    BindWideText(index, value.AsUString());
  } else if (t == varByRef) {
    TBlob* blob = BlobOf(value);
    if (blob->IsNull())
      Check(api.sqlite3_bind_null(FStmt, index));
    else if (blob->IsUnicode())
      BindWideText(index, blob->GetAsWideString());
    else {
      const std::string text = blob->GetAsAnsiString();
      BindText(index, text.data(), text.size());
    }
  } else if (t == varString) {
    const std::string& text = value.StrRef();
    // Binding in place is allowed only when the string sits in the Variant passed in. A string
    // reached through a reference belongs to something else and is copied.
    BindTerminatedText(index, text.c_str(), text.size(), &value == &source);
  } else {
    const std::string text = VarToStr(value);
    BindText(index, text.data(), text.size());
  }
}

// Binds the markers of the current statement for one batch row, in two passes: markers are matched
// with parameters, then each parameter's value is bound by its kind. With sameParams the first
// pass is skipped for later rows of the same statement.
void TSQLiteCommand::BindParams(int row, bool sameParams) {
  TSQLite3API& api = FConnection->GetAPI();
  // The format settings only where a date or time is bound (kept for the further rows).
  if (!sameParams) FBindFormats.reset();
  std::optional<TFormatSettings>& settings = FBindFormats;
  auto formats = [&]() -> const TFormatSettings& {
    if (!settings) {
      settings = DefaultFormatSettings();
      settings->DateSeparator = DateSeparator;
      settings->ShortDateFormat = DateFormatText;
      settings->TimeSeparator = TimeSeparator;
      settings->ShortTimeFormat = TimeFormatText;
      settings->LongTimeFormat = TimeFormatText;
    }
    return *settings;
  };
  auto check = [&](int rc) {
    if (rc != SQLITE_OK) Check(rc);
  };
  // A batch child binds its parent's parameters.
  const TCRCommand* owner = ParentCommand != nullptr ? ParentCommand : this;
  const TParamDescs& params = owner->Params;
  const int n = api.sqlite3_bind_parameter_count(FStmt);
  // The map is reused only for the same statement with the same number of markers. InternalExecute
  // clears FBindStmt whenever it compiles, since a new statement can lie at an old address.
  if (!sameParams || FBindStmt != FStmt || FBindMap.size() != static_cast<size_t>(n)) {
    // The rows of one Execute bind the same parameters: the markers are looked up once.
    FBindStmt = nullptr;
    FBindMap.assign(static_cast<size_t>(n), nullptr);
    // The '?' markers of earlier statements of the text: SQLite numbers each statement's own.
    int nameless = FNamelessBefore;
    for (int k = 1; k <= n; ++k) {
      const char* rawName = api.sqlite3_bind_parameter_name(FStmt, k);
      TParamDesc* param = nullptr;
      if (rawName != nullptr && rawName[0] != '?') {
        // Named markers bind by name, whatever order the list has.
        param = params.FindParam(rawName + 1);
        // A named marker without a parameter raises, while an unmatched positional one is left
        // NULL further down. Skipping the first character drops the prefix (':', '@' or '$').
        if (param == nullptr) throw Exception(SIncorrectParameter);
      } else if (rawName != nullptr) {
        // ?N is the parameter of its number, which SQLite makes its index.
        param = params.FindParam(rawName + 1);
        // Parameters added by hand may have names of their own; then the N-th of the list stands
        // for ?N.
        if (param == nullptr && k - 1 < params.Count()) param = params.GetItem(k - 1);
      } else {
        ++nameless;
        // With two bare markers in earlier statements, the first one here is looked up as p3, the
        // name ParseSQL gave it.
        param = params.FindParam("p" + std::to_string(nameless));
        if (param == nullptr && k - 1 < params.Count()) param = params.GetItem(k - 1);
      }
      FBindMap[static_cast<size_t>(k - 1)] = param;
    }
    // Kept for reuse only when the caller promised unchanged parameters; otherwise the next call
    // looks the markers up again.
    FBindStmt = sameParams ? FStmt : nullptr;
  }
  const bool isoDates = DateFormatText == "yyyy-mm-dd";
  for (int k = 1; k <= n; ++k) {
    TParamDesc* param = FBindMap[static_cast<size_t>(k - 1)];
    if (param == nullptr) continue;  // unbound: NULL
    // The slot is released before the new binding, so a text from an earlier row is not bound
    // again at the end if this row brings a NULL or another kind.
    if (static_cast<size_t>(k) <= FHeldTexts.size())
      FHeldTexts[static_cast<size_t>(k - 1)].Stmt = nullptr;  // bound anew below
    // A row of a batch, like a single value, is read in place.
    const Variant& value = param->GetValueCount() > 1 ? param->GetItemPtr(row) : param->Value;
    const Variant& plain = value.Deref().VType() == varByRef ? value : value.Deref();
    if (plain.IsEmpty() || plain.IsNull()) {
      check(api.sqlite3_bind_null(FStmt, k));
      continue;
    }
    TDataKind kind = param->GetDataType();
    // A parameter of no declared kind binds by its value: a number stays a number.
    if (kind == dkUnknown) kind = FConnection->GetTypes().VarTypeToDataType(plain.VType());
    switch (kind) {
      case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte:
      case dkWord: case dkLongWord: case dkBoolean:
        // SQLite has no boolean storage class, so true and false go in as 1 and 0. Other kinds are
        // read as 64-bit integers whatever their declared size.
        check(api.sqlite3_bind_int64(FStmt, k,
                                     kind == dkBoolean            ? (plain.AsBoolean() ? 1 : 0)
                                     : plain.VType() == varInt64 ? plain.RawInt64()
                                                                  : plain.AsInt64()));
        break;
      case dkReal: case dkFloat: case dkMoney: case dkBCD: case dkFMTBCD:
        check(api.sqlite3_bind_double(
            FStmt, k, plain.VType() == varDouble ? plain.RawDouble() : plain.AsDouble()));
        break;
      case dkDate: case dkTime: case dkDateTime: {
        const TDateTime dt = plain.AsDateTime();
        if (kind == dkDate && isoDates) {
          // The default date format written straight: the text FormatDateTime makes of it.
          int y, m, d, h, mi, sec, ms;
          DecodeDateTime(dt, y, m, d, h, mi, sec, ms);
          // Outside this range the four fixed digits would not do, and the general formatting
          // below takes over.
          if (y >= 0 && y <= 9999) {
            char text[11];
            // Writes from the last digit to the first: 5 with two places becomes "05". The array
            // holds ten characters and the zero byte that lets BindTerminatedText recognize a
            // terminated text.
            auto digits = [](char* out, int value, int count) {
              for (int i = count - 1; i >= 0; --i, value /= 10)
                out[i] = static_cast<char>('0' + value % 10);
            };
            digits(text, y, 4);
            text[4] = '-';
            digits(text + 5, m, 2);
            text[7] = '-';
            digits(text + 8, d, 2);
            text[10] = '\0';
            // The array is local to this block, so it is passed as not held and SQLite copies it.
            BindTerminatedText(k, text, 10, false);
            break;
          }
        }
        std::string text;
        if (kind == dkDate)
          text = FormatDateTime(DateFormatText, dt, formats());
        else if (kind == dkTime)
          text = FormatDateTime(TimeFormatText, dt, formats());
        else
          text = FormatDateTime(DateFormatText + " " + TimeFormatText, dt, formats());
        if (kind != dkDate) {
          // Milliseconds are kept (a FoxPro date-time holds them).
          int h, m, s, ms;
          DecodeTime(dt, h, m, s, ms);
          // FormatFraction is given microseconds, so the milliseconds are multiplied by 1000: 45
          // ms is passed as 45000. This runs for times and date-times alike.
          text += LiteTextConvert::FormatFraction(static_cast<uint32_t>(ms) * 1000u,
                                                  LiteTextConvert::FractionDigits);
        }
        BindText(k, text.data(), text.size());
        break;
      }
      case dkTimeStamp: case dkTimeStampTime: case dkTimeStampOffset: {
        std::string text;
        // A timestamp whose declared sub-kind is a time is written without its date part, like the
        // time-only kind.
        const bool timeOnly = kind == dkTimeStampTime || param->GetSubDataType() == dkTime;
        const std::string format =
            timeOnly ? TimeFormatText : DateFormatText + " " + TimeFormatText;
        if (kind == dkTimeStampOffset) {
          TSQLTimeStampOffset ts = VarToSQLTimeStampOffset(plain);
          const uint32_t fractions = ts.Fractions;
          ts.Fractions = 0;
          text = SQLTimeStampToStr(format, ts, formats()) +
                 LiteTextConvert::FormatFraction(fractions, LiteTextConvert::FractionDigits);
          // The zone uses the connection's time separator, so time and zone look alike in the
          // stored text; a zero offset adds nothing.
          const std::string zone = ZoneText(SQLTimeStampOffsetMinutes(ts), TimeSeparator);
          if (!zone.empty()) text += " " + zone;
        } else {
          TSQLTimeStamp ts = VarToSQLTimeStamp(plain);
          const uint32_t fractions = ts.Fractions;
          ts.Fractions = 0;
          text = SQLTimeStampToStr(format, ts, formats());
          // All six digits of the microseconds, as Python's sqlite3 binds a datetime: the text
          // then equals, as text, the one a date-time column holds for the same value.
          if (fractions != 0) {
            char digits[8];
            // 45000 microseconds give ".045000". The buffer fits exactly a dot, six digits and the
            // zero byte, and the remainder keeps larger fractions from needing a seventh digit.
            std::snprintf(digits, sizeof digits, ".%06u", fractions % 1000000u);
            text += digits;
          }
        }
        BindText(k, text.data(), text.size());
        break;
      }
      case dkBytes: case dkVarBytes: case dkBlob:
        BindBlob(k, plain);
        break;
      default:
        BindVariant(k, plain);
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Record set

namespace {

// True when the statement holds a compound SELECT (UNION, INTERSECT, EXCEPT) anywhere, its
// subqueries included: SQLite describes such a column by its first arm alone.
bool HasCompoundSelect(std::string_view sql) {
  // A plain scan instead of a parse: quoted text and comments are jumped over, and the words in
  // between are compared. A 'union' inside a string or comment therefore does not count.
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      // A doubled quote closes the text and opens it again at the very next character, so 'it''s'
      // is passed over without special treatment.
      for (++i; i < n && sql[i] != close; ++i) {
      }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      // A comment that is never closed runs to the end of the text, as it does for SQLite.
      i = end == std::string_view::npos ? n : end + 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = i;
      // The whole word is taken before it is compared, so names such as union_id or reunion do not
      // match.
      while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' ||
                       sql[i] == '$'))
        ++i;
      const std::string_view word = sql.substr(start, i - start);
      if (SameText(word, "UNION") || SameText(word, "INTERSECT") || SameText(word, "EXCEPT"))
        return true;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

TSQLiteRecordSet::TSQLiteRecordSet() = default;

TSQLiteRecordSet::~TSQLiteRecordSet() {
  try {
    Close();
  } catch (...) {
  }
}

void TSQLiteRecordSet::Init() {
  TCRRecordSet::Init();
  FetchAllFlag = false;
  // A block holds at most this many rows unless the property is changed; FetchBlock also stops at
  // the room the block has.
  FetchRows = 25;
}

void TSQLiteRecordSet::CreateCommand() { SetCommand(std::make_unique<TSQLiteCommand>()); }

void TSQLiteRecordSet::SetCommand(std::unique_ptr<TCRCommand> command) {
  TCRRecordSet::SetCommand(std::move(command));
  // The cast is not checked at run time, so only a TSQLiteCommand or a class derived from it may
  // be set here.
  FCommand = static_cast<TSQLiteCommand*>(Command.get());
}

uint16_t TSQLiteRecordSet::GetDBTypeByName(const std::string& typeName, int32_t& length,
                                           int32_t& scale) {
  (void)length;
  (void)scale;
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  // Declared lengths do not influence the choice. The connection's IntegerAsBigInt setting does,
  // and it counts as off while there is no connection.
  return LiteConverterManager().GetDBTypeByName(typeName, c && c->IntegerAsBigInt);
}

uint16_t TSQLiteRecordSet::GetDBTypeByStorageClass(int storageClass) {
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  return LiteConverterManager().GetDBTypeByStorageClass(storageClass, c && c->IntegerAsBigInt);
}

TDataKind TSQLiteRecordSet::GetDataTypeOfDBType(uint16_t code, TDataKind& subKind) {
  // Cleared first, so a type without a case of its own leaves no stale sub-kind.
  subKind = 0;
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  switch (code) {
    case ltInteger: case ltInt: case ltMediumInt: return dkInteger;
    case ltReal: subKind = dkReal; return dkReal;
    case ltText: case ltCLOB: return dkText;
    case ltBLOB: return dkBlob;
    case ltTinyInt: case ltSmallInt: return dkSmallInt;
    // The unsigned type shares the signed 64-bit kind, because SQLite's integers are signed and go
    // no further.
    case ltBigInt: case ltUnsignedBigInt: return dkBigInt;
    case ltChar: subKind = dkChar; return dkVarChar;
    case ltVarChar: subKind = dkVarChar; return dkVarChar;
    case ltFloat: case ltDouble: subKind = dkFloat; return dkFloat;
    case ltNumeric: case ltDecimal: case ltNumber:
      // The exact decimal setting has precedence over the currency one. Either is honoured from
      // the command or from the connection; with neither, the value is read as a double.
      if (FCommand->NumericAsBCD || (c && c->NumericAsBCD)) return dkFMTBCD;
      if (FCommand->NumericAsCurrency || (c && c->NumericAsCurrency)) return dkBCD;
      return dkFloat;
    case ltMoney: return dkMoney;
    case ltBool: case ltBit: return dkBoolean;
    case ltBinary: case ltVarBinary: return dkVarBytes;
    case ltDate: return dkDate;
    // A time gets a kind that stores a full timestamp record with empty date fields.
    // GetDataAsVariant and PutDataAsVariant treat that kind on their own.
    case ltTime: return dkTimeStampTime;
    case ltDateTime: case ltTimestamp: subKind = dkDateTime; return dkTimeStamp;
    case ltTimestampTZ: return dkTimeStampOffset;
    case ltGUID: return dkGuid;
    default: return dkUnknown;
  }
}

void TSQLiteRecordSet::InternalPrepare() {
  TCRRecordSet::InternalPrepare();
  // Compiling already tells whether the statement returns columns, so the fields can be described
  // before it is executed.
  FCommand->DetectResultKind();
}

void TSQLiteRecordSet::InternalClose() {
  FAtFirstRow = false;
  if (FCommand->GetCursorState() > cuPrepared) {
    // The compiled statement is kept and can be executed again, since Execute refuses to run in
    // any later state than this.
    FCommand->SetCursorState(cuPrepared);
    // A statement left standing on a row would keep its read lock.
    if (FCommand->Statement()) FCommand->SQLiteConnection()->GetAPI().sqlite3_reset(
        FCommand->Statement());
  }
  TCRRecordSet::InternalClose();
  // A record set the caller did not prepare releases its statement with the close; an explicitly
  // prepared one keeps it.
  if (!Prepared) InternalUnPrepare();
}

void TSQLiteRecordSet::InitFields() {
  // Tells InternalInitFieldDescs that it may run the statement to see its first row. The flag has
  // to fall on both ways out, or a mere description later on would execute the statement.
  FInInitFields = true;
  try {
    TCRRecordSet::InitFields();
  } catch (...) {
    FInInitFields = false;
    throw;
  }
  FInInitFields = false;
}

bool TSQLiteRecordSet::ProvidesFieldOrigins() {
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  // The answer depends on how the SQLite library was built, as origin names are an optional part
  // of it. Without them the table names come from parsing the SQL.
  return c != nullptr && c->GetAPI().HasColumnMetadata();
}

void TSQLiteRecordSet::SetToEnd() {
  // SQLite steps forwards only, so the last row is known once all rows have been fetched.
  FetchAll();
  TCRRecordSet::SetToEnd();
}

void TSQLiteRecordSet::InternalInitFieldDescs() {
  // Remembers how the command was found. If it was inactive, the statement compiled here is
  // released at the end, so describing the fields leaves no lasting state.
  const bool wasInactive = FCommand->GetCursorState() == cuInactive;
  bool executed = false;
  bool updating = false;
  try {
    if (wasInactive && FCommand->CommandResultKind != rkNoResultSet) {
      InternalPrepare();
      // A first row is needed for columns without a declared type, such as expressions, whose kind
      // is taken from the stored value.
      if (FInInitFields) {
        ExecuteCommand(1, 0);
        executed = true;
      }
    }
    if (FCommand->CommandResultKind != rkResultSet) throw Exception(SNotRows);
    // The flag set after this call records that the update is open, so that the error path ends it
    // exactly when it was begun.
    TablesInfo->BeginUpdate();
    updating = true;
    if (!ProvidesFieldOrigins()) {
      TablesInfo->SetCaseSensitive(false);
      FCommand->GetSQLInfo().ParseTablesInfo(FCommand->GetSQL(), *TablesInfo);
    }
    TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
    const int count = FCommand->Statement() ? api.sqlite3_column_count(FCommand->Statement()) : 0;
    FDetectionPending = false;
    FDetectionDeferred = false;
    // One entry per column: -1 stands for a type known from its declaration, 0 for one still to be
    // found in the data, and a positive number for the type code found.
    FDetected.assign(DetectTypesFromData ? static_cast<size_t>(count) : 0u, 0);
    // A compound statement's columns take values of every arm, whatever the first one's origin.
    const bool asStored = ValuesAsStored && !FetchAsSQLText;
    // 2: a typed column in a compound statement, its values read in its kind where they are
    // of it (dates, logicals), else as stored.
    FAsStored.assign(static_cast<size_t>(count),
                     asStored && HasCompoundSelect(FCommand->GetSQL()) ? 2 : 0);
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
      DescribeColumn(static_cast<TCRFieldDesc&>(*fd), i);
      FieldDescs->Add(std::move(fd));
    }
    if (DetectTypesFromData && FDetectionPending) {
      // Not run yet: its execution's first rows serve, described again when it is opened.
      if (DetectTypesOnExecute && FCommand->GetCursorState() <= cuPrepared)
        FDetectionDeferred = true;
      else
        DetectTypes();
    }
    // Key counts per table: a composite primary key has no automatic value.
    for (int i = 0; i < FieldDescs->Count(); ++i) {
      TCRFieldDesc* f = CRField(i);
      // A column that held nothing but NULL still has 0 and keeps the description it got from
      // DescribeColumn.
      if (DetectTypesFromData && FDetected[static_cast<size_t>(i)] > 0) {
        f->DBType = static_cast<uint16_t>(FDetected[static_cast<size_t>(i)]);
        ChooseKind(*f, f->DBType, f->DBLength, f->DBScale);
      }
      // A mapping rule the application defined for the field wins over reading values as stored.
      if (asStored && FAsStored[static_cast<size_t>(i)] != 0 &&
          FindFieldMapRule(f->Name, f->DBType, f->DBLength, f->DBScale) == nullptr) {
        // The type code stays for the description; the value is read as SQLite holds it, the
        // sub-kind names the kind a typed column's own values are read in.
        const TDataKind typed = FAsStored[static_cast<size_t>(i)] == 2 ? f->DataType : 0;
        f->SetDataType(dkVariant);
        f->SetSubDataType(typed);
        f->Length = 0;
        f->Scale = 0;
        f->Fixed = false;
        f->Size = GetBufferSize(dkVariant, 0);
      }
      if (f->IsAutoIncrement && f->TableInfo) {
        int keys = 0;
        for (int j = 0; j < FieldDescs->Count(); ++j)
          if (CRField(j)->TableInfo == f->TableInfo && CRField(j)->IsKey) ++keys;
        // In PRIMARY KEY(a, b) with a declared INTEGER, a was flagged by its type and key bit
        // alone. Two key columns of one table are counted here, so the flag comes off.
        if (keys > 1) f->IsAutoIncrement = false;
      }
    }
  } catch (...) {
    if (updating) TablesInfo->EndUpdate();
    // Errors of the cleanup are swallowed, since the one that led here is rethrown and says more.
    try {
      if (executed) InternalClose();
      if (wasInactive) InternalUnPrepare();
    } catch (...) {
    }
    throw;
  }
  TablesInfo->EndUpdate();
  if (executed) {
    // The statement was run only for the description. State and position go back to before the
    // first row, so the real execution reads every row.
    FCommand->SetCursorState(cuPrepared);
    FCommand->SQLiteConnection()->GetAPI().sqlite3_reset(FCommand->Statement());
  }
  if (wasInactive) InternalUnPrepare();
}

void TSQLiteRecordSet::DescribeColumn(TCRFieldDesc& f, int i) {
  TSQLiteConnection& conn = *FCommand->SQLiteConnection();
  TSQLite3API& api = conn.GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // Field numbers start at 1 and SQLite's column indexes at 0; reading subtracts the one again.
  f.FieldNo = static_cast<uint16_t>(i + 1);
  f.Name = TSQLiteConnection::DecodeString(api.sqlite3_column_name(stmt, i));
  const bool metadata = ProvidesFieldOrigins();
  f.ActualName.clear();
  if (metadata)
    f.ActualName = TSQLiteConnection::DecodeString(api.sqlite3_column_origin_name(stmt, i));
  f.TableInfo = nullptr;
  std::string declared;
  if (metadata) {
    const std::string table =
        TSQLiteConnection::DecodeString(api.sqlite3_column_table_name(stmt, i));
    const std::string database =
        TSQLiteConnection::DecodeString(api.sqlite3_column_database_name(stmt, i));
    // An expression, or a column of a table whose values keep their own storage classes.
    if (ValuesAsStored && (table.empty() || !IsTypedTable(database, table)))
      FAsStored[static_cast<size_t>(i)] = 1;
    if (!table.empty()) {
      const std::string quoted = conn.QuoteNameIfNeeded(table);
      // Columns of the same table share one entry. The quoted form is used for the lookup as well
      // as for the new entry, so both sides compare alike.
      TCRTableInfo* info = TablesInfo->FindByName(quoted);
      if (info == nullptr) {
        info = TablesInfo->Add();
        info->SetTableName(quoted);
        info->SetTableAlias("");
        info->SetProviderTableName(
            database.empty() ? quoted : conn.QuoteNameIfNeeded(database) + "." + quoted);
      }
      f.TableInfo = info;
      const char* type = nullptr;
      const char* collation = nullptr;
      int notNull = 0, primaryKey = 0, autoInc = 0;
      // For "SELECT id AS x" the table knows the column as id, so the origin name is the one to
      // ask with.
      const std::string& column =
          !f.ActualName.empty() && f.ActualName != f.Name ? f.ActualName : f.Name;
      // Declared type and key flags are filled in only on success. Otherwise the declared type
      // stays empty, and the statement itself is asked for it below.
      if (api.sqlite3_table_column_metadata(
              api.DatabaseHandle, database.empty() ? nullptr : database.c_str(), table.c_str(),
              column.c_str(), &type, &collation, &notNull, &primaryKey, &autoInc) == SQLITE_OK) {
        declared = AsciiUpperCase(SQLiteInfo().UnQuote(type ? type : ""));
        f.IsKey = primaryKey != 0;
        // A column declared INTEGER and PRIMARY KEY is SQLite's alias for the rowid and gets its
        // value automatically even without AUTOINCREMENT. INT does not have this effect, so the
        // comparison is exact.
        f.IsAutoIncrement = autoInc != 0 || (declared == "INTEGER" && primaryKey != 0);
        f.Required = notNull != 0;
      }
    }
  }
  int32_t length = -1, scale = -1;
  // In this mode the declared types do not matter: each column becomes wide text, to match what
  // ReadValuesAsSQLText stores.
  if (FetchAsSQLText) {
    f.SetDataType(dkWText);
    f.SetSubDataType(0);
    f.Length = 0;
    f.Scale = 0;
    f.Fixed = false;
    f.Size = GetBufferSize(dkWText, 0);
    f.DBType = GetUnknownDBType();
    f.DBLength = f.DBScale = -1;
  } else {
    if (declared.empty())
      declared = AsciiUpperCase(
          TSQLiteConnection::DecodeString(api.sqlite3_column_decltype(stmt, i)));
    uint16_t dbType;
    if (!declared.empty()) {
      std::string name = declared;
      // A type such as VARCHAR(20) is taken apart, and its name and size are looked at separately;
      // -1 remains where the declaration gives no size.
      LiteTextConvert::SplitTypeSize(name, length, scale);
      dbType = GetDBTypeByName(Trimmed(name), length, scale);
    } else if (!f.ActualName.empty()) {
      dbType = GetUnknownDBType();
    } else {
      dbType = GetDBTypeByStorageClass(api.sqlite3_column_type(stmt, i));
    }
    ChooseKind(f, dbType, length, scale);
  }
  // Comes after the branch above, which still needs the empty name to tell an expression from a
  // column.
  if (f.ActualName.empty()) f.ActualName = f.Name;
  if (DetectTypesFromData) {
    int32_t& entry = FDetected[static_cast<size_t>(i)];
    // Columns with a known type are marked as settled, and so are all columns in the text mode. A
    // mapping rule fixes the kind as well, so such a column does not request a detection run.
    if (f.DBType != GetUnknownDBType() || FetchAsSQLText) {
      entry = -1;
    } else {
      entry = 0;
      if (FindFieldMapRule(f.Name, f.DBType, f.DBLength, f.DBScale) == nullptr)
        FDetectionPending = true;
    }
  }
}

void TSQLiteRecordSet::ChooseKind(TCRFieldDesc& f, uint16_t dbType, int32_t length,
                                  int32_t scale) {
  TSQLiteConnection* conn = FCommand->SQLiteConnection();
  const bool unicode = conn && conn->UseUnicode;
  f.DBType = dbType;
  f.DBLength = length;
  f.DBScale = scale;
  TDataKind subKind = 0;
  TDataKind kind = GetDataTypeOfDBType(dbType, subKind);
  // A mapping rule replaces the kind outright; the rules on lengths and wide text in the other
  // branch do not apply to it, but the size limits further down do.
  if (TFetchConverter* rule = FindFieldMapRule(f.Name, dbType, length, scale)) {
    kind = rule->DestDataType;
  } else {
    if (kind == dkUnknown) kind = dkVarChar;
    if (kind == dkVarBytes && length <= 0) kind = dkBlob;
    // VARCHAR(8001) becomes long text, VARCHAR(300) does so unless KeepLongStrings is set, and one
    // without length unless UnknownLengthAsString is set. VARCHAR(50) stays a string.
    if (kind == dkVarChar &&
        (length > 8000 || (length >= 255 && !KeepLongStrings) ||
         (length < 0 && !UnknownLengthAsString)))
      kind = dkText;
    if (unicode) {
      if (kind == dkVarChar) kind = dkWVarChar;
      else if (kind == dkText) kind = dkWText;
    }
  }
  const bool fixed = IsFixedCharDBType(dbType);
  int32_t len = length < 0 ? 0 : length;
  // Timestamps without a declared scale get six decimals, matching the microseconds they are
  // stored with.
  int32_t sc = scale >= 0 ? scale : (kind == dkTimeStamp || kind == dkTimeStampTime ? 6 : 0);
  if (!unicode && conn &&
      (kind == dkVarChar || kind == dkWVarChar || kind == dkChar || kind == dkWChar))
    len *= std::max(conn->CharWidthFactor, 1);
  switch (kind) {
    case dkVarBytes:
      // From 32 bytes on a value is kept outside the record, which then holds a reference, unless
      // StringsInline asks for everything in place. Strings follow the same rule below.
      if (len >= 32 && !StringsInline) kind = dkExtVarBytes;
      break;
    case dkFMTBCD:
      if (len > 32 || len <= 0) len = 32;
      if (sc > len) sc = len;
      break;
    case dkBCD:
      // This kind is a 64-bit integer scaled by 10000, as ReadValue stores it, so it holds at most
      // 18 digits with four decimals.
      if (len > 18 || len <= 0) len = 18;
      if (sc > 4) sc = 4;
      break;
    // A GUID takes 32 hexadecimal digits, four dashes and two braces.
    case dkGuid: len = 38; break;
    case dkVarChar:
    case dkWVarChar:
      // A string without declared length needs some limit in the record; longer values are cut
      // when they are stored.
      if (len <= 0) len = 8192;
      if (!StringsInline && len >= 32) kind = kind == dkVarChar ? dkExtVarChar : dkExtWVarChar;
      break;
    default: break;
  }
  // The length word of a record holds 16 bits.
  len = std::min(len, 65535);
  f.SetDataType(kind);
  f.SetSubDataType(subKind);
  f.Length = static_cast<uint16_t>(len);
  f.Scale = static_cast<uint16_t>(std::max(sc, 0));
  f.Fixed = fixed;
  f.Size = GetBufferSize(kind, len);
}

bool TSQLiteRecordSet::DetectFromRow() {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  bool nullSeen = false;
  // Settled columns are passed over, so a later row does not change what an earlier one decided.
  // For a row (NULL, 5) with both open, the second is settled, the first stays open, and true asks
  // for another row.
  for (size_t i = 0; i < FDetected.size(); ++i) {
    if (FDetected[i] != 0) continue;
    const int sc = api.sqlite3_column_type(stmt, static_cast<int>(i));
    if (sc == SQLITE_NULL)
      nullSeen = true;
    else
      FDetected[i] = GetDBTypeByStorageClass(sc);
  }
  return nullSeen;
}

void TSQLiteRecordSet::DetectTypes() {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // A statement executed and not yet read stands where a run of the detection's own would begin:
  // no row, or its first row; only a NULL there needs the rows after it, and the statement runs
  // again from its start for the reading.
  bool resumed = false;
  if (FAtFirstRow && FCommand->GetCursorState() > cuPrepared) {
    // A result without rows offers nothing to look at, and the columns keep the unknown type.
    if (FCommand->LastStepResult() == SQLITE_DONE) return;
    if (FCommand->LastStepResult() == SQLITE_ROW) {
      // The row already at hand settles everything, so the statement stays where it is and its
      // rows are not disturbed.
      if (!DetectFromRow()) return;
      resumed = true;
    }
  }
  if (!resumed) {
    api.sqlite3_reset(stmt);
    // The detection's own run uses the values of the first batch row.
    FCommand->BindParams(0);
  }
  for (;;) {
    const int rc = api.sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // The reset releases the locks of the failed statement before the error is raised.
      api.sqlite3_reset(stmt);
      FCommand->Check(rc);
    }
    // Stops at the first row that leaves no column open. A column that is NULL throughout makes
    // this run through the whole result.
    if (!DetectFromRow()) break;
  }
  FCommand->Check(api.sqlite3_reset(stmt));
  // A statement executed before the detection stands at its first row again.
  if (FCommand->GetCursorState() > cuPrepared) {
    // The detection moved the statement on, but the caller expects it at its first row, so it is
    // stepped once more and the cursor state set from the outcome.
    FCommand->StepStatement();
    FCommand->SetCursorState(FCommand->LastStepResult() == SQLITE_DONE
                                 ? cuFetched
                                 : static_cast<TCommandCursorState>(7));
  }
}

void TSQLiteRecordSet::ExecuteCommand(int iters, int offset) {
  // The connection's formats are taken over before the parameters are bound, since dates are bound
  // and later read with them.
  FCommand->SetDateTimeFormats();
  // While this is set, Execute leaves the event to this method, and InternalExecute keeps the last
  // statement of the text for fetching.
  FCommand->ExecutingForRecordSet = true;
  bool preparedHere = false;
  try {
    if (!Prepared && FCommand->GetCursorState() == cuInactive) {
      InternalPrepare();
      preparedHere = true;
    }
    FAtFirstRow = false;
    TCRRecordSet::ExecuteCommand(iters, offset);
    FAtFirstRow = FCommand->CommandResultKind == rkResultSet;
    if (FCommand->CommandResultKind == rkResultSet)
      FCommand->SetCursorState(FCommand->LastStepResult() == SQLITE_DONE
                                   ? cuFetched
                                   : static_cast<TCommandCursorState>(7));
    else if (preparedHere) {
      // The kind stays known: describing the statement must not prepare it again.
      const TCommandResultKind kind = FCommand->CommandResultKind;
      InternalUnPrepare();
      FCommand->CommandResultKind = kind;
    }
  } catch (...) {
    if (preparedHere) {
      try {
        InternalUnPrepare();
      } catch (...) {
      }
    }
    FCommand->ExecutingForRecordSet = false;
    // Fired after the flag has been cleared and before the error travels on, so a handler finds
    // the command in its normal state.
    if (FCommand->OnAfterExecute) FCommand->OnAfterExecute(false);
    throw;
  }
  FCommand->ExecutingForRecordSet = false;
  if (FCommand->OnAfterExecute) FCommand->OnAfterExecute(true);
}

bool TSQLiteRecordSet::NeedInitFieldsOnOpen() {
  // A detection put off until execution needs a second description of the fields, because their
  // types are known only then.
  return FDetectionDeferred || TCRRecordSet::NeedInitFieldsOnOpen();
}

// Copies rows into the block under one rule: the statement always stands on a row not yet read.
// The row is read first and the statement stepped afterwards, because the execution has already
// made the first step.
void TSQLiteRecordSet::FetchBlock(TBlockHeader* block, int32_t& rowsFetched) {
  rowsFetched = 0;
  FAtFirstRow = false;
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // A statement executed to its end has no row waiting.
  if (stmt == nullptr || FCommand->LastStepResult() == SQLITE_DONE) {
    FCommand->SetCursorState(cuFetched);
    return;
  }
  // The smaller of the block's room and the fetch size ends the loop; the statement then waits on
  // the next row for the following call.
  const int capacity = std::min<int>(block->ItemCount, FetchRows);
  if (!FetchAsSQLText) BuildReadPlan();
  while (rowsFetched < capacity) {
    uint8_t* record = BlockRecord(block, rowsFetched);
    if (FetchAsSQLText)
      ReadValuesAsSQLText(record);
    else
      ReadValues(record);
    // Counted before the next step, so a step that raises does not take back the row already
    // stored. With three rows in all, the third step returns SQLITE_DONE and the count is 3.
    ++rowsFetched;
    FCommand->StepStatement();
    if (FCommand->LastStepResult() == SQLITE_DONE) {
      FCommand->SetCursorState(cuFetched);
      break;
    }
  }
  (void)api;
}

namespace {

void StoreVarText(uint8_t* record, const TFieldDesc& f, const char* text, int32_t bytes) {
  // Text longer than the field is cut to the length UTF8CutLength gives. A zero byte follows the
  // text, so the field's place has to hold one byte more than its length.
  const int32_t n = bytes <= f.Length
                        ? bytes
                        : static_cast<int32_t>(UTF8CutLength(
                              std::string_view(text, static_cast<size_t>(bytes)), f.Length));
  uint8_t* p = record + f.DataOffset;
  if (n > 0) std::memcpy(p, text, static_cast<size_t>(n));
  p[n] = 0;
  StoreLE16(record + f.Offset, static_cast<uint16_t>(n));
}

// Text that a date or date-time column of mixed values (a compound SELECT) reads as its kind: the
// very form the column's own values have ("yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" with or without a
// fraction of a second). Any other text (a number the date conversion would count as days, a
// time alone, a date-time in a date column) is a value of its own and stays text.
bool IsDateText(std::string_view text, TDataKind kind) {
  auto digits = [&](size_t from, size_t count) {
    // Positions past the end count as no digit, so a short text is refused and not read beyond.
    for (size_t i = from; i < from + count; ++i)
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  if (text.size() < 10 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2))
    return false;
  if (kind == dkDate) return text.size() == 10;
  if (text.size() < 19 || text[10] != ' ' || !digits(11, 2) || text[13] != ':' ||
      !digits(14, 2) || text[16] != ':' || !digits(17, 2))
    return false;
  // A dot must be followed by at least one digit, so a length of exactly 20 is refused. Only the
  // shape is tested: month 99 passes here, and the conversion in ReadValue decides about it.
  return text.size() == 19 || (text[19] == '.' && text.size() > 20 && digits(20, text.size() - 20));
}

}  // namespace

void TSQLiteRecordSet::BuildReadPlan() {
  const int count = FieldDescs->Count();
  // One entry per field in field order, made anew for each block, so the loop over rows need not
  // decide per value how a field is stored.
  FReadPlan.assign(static_cast<size_t>(count), TReadColumn());
  for (int i = 0; i < count; ++i) {
    const TFieldDesc& f = *FieldDescs->Items(i);
    TReadColumn& c = FReadPlan[static_cast<size_t>(i)];
    c.Field = &f;
    c.Column = f.FieldNo - 1;
    if (f.FieldKind == fkCalculated) {
      // Calculated fields have no column in the statement and are left out of reading.
      c.Path = rpSkip;
      continue;
    }
    // The slots CreateComplexFields makes (blobs included).
    c.Complex = HasComplexFields && !IsShared() && f.IsComplex && !f.HasParent;
    // Only a field of its own place in the record, of a plain kind, is stored past the general
    // reading; the stores below are that reading's, value for value.
    if (!UseReadPlan || f.HasParent || c.Column < 0) continue;
    c.Indicator = DataSize + f.FieldNo - 1;  // IndicatorPtr of a field of its own place
    c.DataOffset = f.DataOffset;
    c.LengthOffset = f.Offset;
    switch (f.DataType) {
      // The width tells ReadValues how many bytes to store, so both integer sizes share one path.
      case dkInteger: c.Path = rpInteger; c.Width = 4; break;
      case dkBigInt: case dkUBigInt: c.Path = rpInteger; c.Width = 8; break;
      case dkFloat: case dkMoney: c.Path = rpFloat; break;
      case dkBoolean: c.Path = rpBoolean; break;
      case dkVarChar:
        c.Path = rpVarChar;
        c.Limit = f.Length;
        break;
      case dkExtVarChar:
        // The data layer's store of a text value: cut to the declared length (any, when none),
        // the length word, the buffer on the string heap.
        if (!f.HasValueLen) break;
        c.Path = rpExtVarChar;
        // Without a declared length the limit is the largest number the 16-bit length word can
        // hold.
        c.Limit = f.Length > 0 ? f.Length : 0xFFFF;
        break;
      // Kinds without a path keep the one a fresh entry starts with and go through the switch in
      // ReadValue.
      default:
        break;
    }
  }
}

void TSQLiteRecordSet::ReadValues(uint8_t* record) {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // The objects behind complex fields are made before any value is read, since blobs and Variants
  // are stored into them.
  for (const TReadColumn& c : FReadPlan)
    if (c.Complex) CreateComplexField(record, *c.Field);
  for (const TReadColumn& c : FReadPlan) {
    if (c.Path == rpSkip) continue;
    const TFieldDesc& f = *c.Field;
    // The column's value taken once, then read through the value calls: each column call would
    // take and release the connection's mutex again.
    sqlite3_value* const cell = c.Column < 0 ? nullptr : api.sqlite3_column_value(stmt, c.Column);
    const int storage = cell == nullptr ? SQLITE_NULL : api.sqlite3_value_type(cell);
    if (storage == SQLITE_NULL) {
      // A blob field also loses its content, because the record may hold a value from before and
      // the null mark alone would leave it there.
      SetNull(f, record, true);
      if (f.DataType == dkBlob || f.DataType == dkText || f.DataType == dkWText)
        if (TBlob* blob = GetBlob(f, record)) blob->Clear();
      continue;
    }
    uint8_t* p = record + c.DataOffset;
    switch (c.Path) {
      case rpInteger:
        if (c.Width == 4)
          StoreLE32(p, static_cast<uint32_t>(api.sqlite3_value_int(cell)));
        else
          StoreLE64(p, static_cast<uint64_t>(api.sqlite3_value_int64(cell)));
        break;
      case rpFloat:
        StoreLEDouble(p, api.sqlite3_value_double(cell));
        break;
      case rpBoolean:
        StoreLE16(p, api.sqlite3_value_int64(cell) != 0 ? 1 : 0);
        break;
      case rpVarChar:
      case rpExtVarChar: {
        // The text is fetched before its length: the fetch may convert a number to text, and
        // sqlite3_value_bytes then measures the converted form.
        const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
        if (t == nullptr) t = "";
        const int32_t bytes = api.sqlite3_value_bytes(cell);
        const int32_t n = bytes <= c.Limit
                              ? bytes
                              : static_cast<int32_t>(UTF8CutLength(
                                    std::string_view(t, static_cast<size_t>(bytes)),
                                    static_cast<size_t>(c.Limit)));
        if (c.Path == rpVarChar) {
          if (n > 0) std::memcpy(p, t, static_cast<size_t>(n));
          p[n] = 0;
        } else {
          // The text goes to the string heap, and the record holds only the pointer, which takes
          // the place of an older buffer.
          ReplaceHeapBuf(p, StringHeap->AllocStr(t, n), HeapHoldsValues());
          SetFieldChanged(f, record, true);
        }
        StoreLE16(record + c.LengthOffset, static_cast<uint16_t>(n));
        break;
      }
      default:
        ReadValue(f, record, cell, storage);
        break;
    }
    // The planned paths write the field's indicator byte directly, with zero for a value that is
    // present; the general path leaves it to SetNull, which also copes with fields inside others.
    if (c.Path == rpGeneral)
      SetNull(f, record, false);
    else
      record[c.Indicator] = 0;
  }
}

// Stores one value that is not NULL in the form its field kind has in the record. The storage
// class was read beforehand, so it tells what SQLite held before any of the calls below converted
// it.
void TSQLiteRecordSet::ReadValue(const TFieldDesc& f, uint8_t* record, sqlite3_value* cell,
                                 int storage) {
  TSQLiteConnection& conn = *FCommand->SQLiteConnection();
  TSQLite3API& api = conn.GetAPI();
  {
    uint8_t* p = record + f.DataOffset;
    auto text = [&]() {
      return reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
    };
    auto bytes = [&]() { return api.sqlite3_value_bytes(cell); };
    switch (f.DataType) {
      case dkVarChar: {
        const char* t = text();
        StoreVarText(record, f, t ? t : "", bytes());
        break;
      }
      case dkTinyInt: case dkByte:
        *p = static_cast<uint8_t>(api.sqlite3_value_int(cell));
        break;
      case dkSmallInt: case dkWord:
        StoreLE16(p, static_cast<uint16_t>(api.sqlite3_value_int(cell)));
        break;
      case dkInteger:
        StoreLE32(p, static_cast<uint32_t>(api.sqlite3_value_int(cell)));
        break;
      case dkBigInt: case dkUBigInt:
        StoreLE64(p, static_cast<uint64_t>(api.sqlite3_value_int64(cell)));
        break;
      case dkLongWord:
        StoreLE32(p, static_cast<uint32_t>(api.sqlite3_value_int64(cell)));
        break;
      // A single-precision field takes four bytes, so the double is narrowed before it is copied.
      case dkReal: {
        const float v = static_cast<float>(api.sqlite3_value_double(cell));
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case dkFloat: case dkMoney:
        StoreLEDouble(p, api.sqlite3_value_double(cell));
        break;
      case dkExtended:
        StoreLEDouble(p, storage == SQLITE_INTEGER
                             ? static_cast<double>(api.sqlite3_value_int64(cell))
                             : api.sqlite3_value_double(cell));
        break;
      case dkBCD: {
        // Four decimals are kept in an integer: 12.5 becomes 125000. The rounding is needed
        // because 1.1 * 10000 is not exactly 11000 in binary; integers are multiplied without
        // passing through a double.
        const int64_t v = storage == SQLITE_INTEGER
                              ? api.sqlite3_value_int64(cell) * 10000
                              : static_cast<int64_t>(
                                    std::nearbyint(api.sqlite3_value_double(cell) * 1e4));
        StoreLE64(p, static_cast<uint64_t>(v));
        break;
      }
      case dkBoolean:
        StoreLE16(p, api.sqlite3_value_int64(cell) != 0 ? 1 : 0);
        break;
      case dkDate: case dkTime: case dkDateTime: case dkTimeStamp: case dkTimeStampTime: {
        const char* t = text();
        int32_t fraction = 0;
        bool error = false;
        // Converts by the command's formats and gives the part below a second back separately, in
        // microseconds. A time-only kind is read as a plain time.
        const TDateTime dt = LiteTextConvert::TextToDateTime(
            f.DataType == dkTimeStampTime ? dkTime : f.DataType,
            std::string_view(t ? t : "", static_cast<size_t>(bytes())), FCommand->DateSeparator,
            FCommand->TimeSeparator, FCommand->DateFormatText, FCommand->TimeFormatText,
            conn.UnixJulianDates, fraction, error);
        if (error) {
          // Text that is no date is reported, never stored as the day 0.
          throw EConvertError(Format(SInvalidDateTimeText, {std::string(t ? t : ""), f.Name}));
        }
        if (f.DataType == dkDate) {
          StoreLEDouble(p, dt);
        } else if (f.DataType == dkTime || f.DataType == dkDateTime) {
          // Whole milliseconds are added as a part of a day: 250000 microseconds are 250 ms, thus
          // 250 / 86400000. Digits beyond the millisecond are kept only by the timestamp kinds
          // below.
          StoreLEDouble(p, dt + (fraction / 1000) / 86400000.0);
        } else {
          TSQLTimeStamp ts = DateTimeToSQLTimeStamp(dt);
          ts.Fractions = static_cast<uint32_t>(fraction);
          // The conversion yields a full date, so its date fields are emptied; PutDataAsVariant
          // does the same, and values from both sources compare alike.
          if (f.DataType == dkTimeStampTime) ts.Year = ts.Month = ts.Day = 0;
          StoreSQLTimeStamp(p, ts);
        }
        break;
      }
      case dkTimeStampOffset: {
        const char* t = text();
        TSQLTimeStampOffset ts;
        LiteTextConvert::TextToTimeStampOffset(ts, t ? t : "", FCommand->DateSeparator,
                                               FCommand->TimeSeparator, FCommand->DateFormatText,
                                               FCommand->TimeFormatText);
        StoreSQLTimeStampOffset(p, ts);
        break;
      }
      case dkBytes: case dkVarBytes: {
        const void* b = api.sqlite3_value_blob(cell);
        // A value longer than the field is cut to its length, and the length word records what was
        // stored.
        const int32_t n = std::min<int32_t>(bytes(), f.Length);
        if (n > 0) std::memcpy(p, b, static_cast<size_t>(n));
        StoreLE16(record + f.Offset, static_cast<uint16_t>(n));
        break;
      }
      case dkBlob: case dkText: {
        const void* b = f.DataType == dkBlob ? api.sqlite3_value_blob(cell)
                                             : static_cast<const void*>(text());
        const int n = bytes();
        TBlob* blob = GetBlob(f, record);
        // The blob object may still hold an earlier row's content, and AppendPiece would add to
        // it.
        blob->Clear();
        if (n > 0) {
          PBlobPiece piece = TBlob::AllocPiece(n);
          std::memcpy(BlobPieceData(piece), b, static_cast<size_t>(n));
          piece->Used = n;
          blob->AppendPiece(piece);
        }
        // A zero-length value is an empty blob, not NULL.
        blob->GetData()->IsNull = false;
        break;
      }
      case dkGuid: {
        std::string g;
        if (storage == SQLITE_TEXT) {
          const char* t = text();
          g.assign(t ? t : "", static_cast<size_t>(bytes()));
        } else if (storage == SQLITE_BLOB && bytes() >= 16) {
          g = GuidText(static_cast<const uint8_t*>(api.sqlite3_value_blob(cell)));
        }
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(g.size()), f.Length);
        if (n > 0) std::memcpy(p, g.data(), static_cast<size_t>(n));
        p[n] = 0;
        if (f.HasValueLen) StoreLE16(record + f.Offset, static_cast<uint16_t>(n));
        break;
      }
      case dkVariant: {
        TVariantObject* object;
        // The record holds just the pointer to the object. It is copied out as bytes, since a
        // field's place in the record need not be aligned for a pointer.
        std::memcpy(&object, p, sizeof object);  // made for the record by CreateComplexField
        Variant& v = object->Value;
        const TDataKind typed = f.SubDataType;
        // The sub-kind is set only for typed columns of a compound statement. Text counts as a
        // date when it has the exact form of the column's own values; otherwise it falls through
        // to the switch and stays text.
        if (storage == SQLITE_TEXT && (typed == dkDate || typed == dkDateTime) &&
            IsDateText(std::string_view(text() ? text() : "", static_cast<size_t>(bytes())),
                       typed)) {
          const char* t = text();
          int32_t fraction = 0;
          bool error = false;
          const TDateTime dt = LiteTextConvert::TextToDateTime(
              typed, std::string_view(t ? t : "", static_cast<size_t>(bytes())),
              FCommand->DateSeparator, FCommand->TimeSeparator, FCommand->DateFormatText,
              FCommand->TimeFormatText, conn.UnixJulianDates, fraction, error);
          if (!error) {
            v.SetDate(typed == dkDate ? dt : dt + (fraction / 1000) / 86400000.0);
            break;
          }
        } else if (storage == SQLITE_INTEGER && typed == dkBoolean) {
          const int64_t n = api.sqlite3_value_int64(cell);
          // 0 and 1 are read as logicals, while any other integer, such as 2 from another arm of
          // the compound, stays a number.
          if (n == 0 || n == 1) {
            v.SetBoolean(n != 0);
            break;
          }
        }
        switch (storage) {
          case SQLITE_INTEGER: v.SetInt64(api.sqlite3_value_int64(cell)); break;
          case SQLITE_FLOAT: v.SetDouble(api.sqlite3_value_double(cell)); break;
          case SQLITE_BLOB: {
            const auto* b = static_cast<const uint8_t*>(api.sqlite3_value_blob(cell));
            v = VarArrayFromBytes(std::span<const uint8_t>(b, static_cast<size_t>(bytes())));
            break;
          }
          default: {
            const char* t = text();
            v = std::string(t ? t : "", static_cast<size_t>(bytes()));
            break;
          }
        }
        break;
      }
      case dkExtVarChar: case dkWVarChar: case dkExtWVarChar: case dkWText: case dkExtVarBytes:
      case dkFMTBCD: {
        // Kinds that own a heap copy or a conversion go through the record's Variant path.
        Variant v;
        if (f.DataType == dkExtVarBytes) {
          const auto* b = static_cast<const uint8_t*>(api.sqlite3_value_blob(cell));
          v = VarArrayFromBytes(std::span<const uint8_t>(b, static_cast<size_t>(bytes())));
        } else if (f.DataType == dkFMTBCD) {
          // Integers and text reach the decimal as their digits, without passing through a double,
          // so none are lost; a REAL goes through its form with 15 significant digits.
          if (storage == SQLITE_INTEGER)
            v = std::to_string(api.sqlite3_value_int64(cell));
          else if (storage == SQLITE_TEXT)
            v = std::string(text(), static_cast<size_t>(bytes()));
          else
            v = RealText(api.sqlite3_value_double(cell));
        } else if (f.DataType == dkWVarChar || f.DataType == dkExtWVarChar ||
                   f.DataType == dkWText) {
          const char* t = text();
          v = UTF8ToUTF16(std::string_view(t ? t : "", static_cast<size_t>(bytes())));
        } else {
          const char* t = text();
          v = std::string(t ? t : "", static_cast<size_t>(bytes()));
        }
        PutFieldAsVariant(f, record, v);
        // PutFieldAsVariant may leave an empty text marked as null, while an empty string in the
        // database is a value.
        if (f.DataType == dkWText) GetBlob(f, record)->GetData()->IsNull = false;
        break;
      }
      default:
        throw Exception(Format(SUnknownFieldDataType, {f.Name, static_cast<int>(f.DataType)}));
    }
  }
}

void TSQLiteRecordSet::ReadValuesAsSQLText(uint8_t* record) {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // The text fields are blobs, and their objects have to exist before they are filled below.
  if (HasComplexFields) CreateComplexFields(record, true);
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < FieldDescs->Count(); ++i) {
    const TFieldDesc& f = *FieldDescs->Items(i);
    if (f.FieldKind == fkCalculated) continue;
    const int column = f.FieldNo - 1;
    std::string text;
    // The storage class is asked for before any value call, since those may convert the value.
    switch (api.sqlite3_column_type(stmt, column)) {
      case SQLITE_INTEGER: text = std::to_string(api.sqlite3_column_int64(stmt, column)); break;
      case SQLITE_FLOAT: text = RealText(api.sqlite3_column_double(stmt, column)); break;
      case SQLITE_TEXT: {
        const char* t = reinterpret_cast<const char*>(api.sqlite3_column_text(stmt, column));
        const int n = api.sqlite3_column_bytes(stmt, column);
        text = "'";
        for (int k = 0; k < n; ++k) {
          text += t[k];
          // A quote inside the text is doubled, so O'Brien is shown as 'O''Brien' and the result
          // can stand in a statement. Bytes 0A FF come out as X'0AFF' further down.
          if (t[k] == '\'') text += '\'';
        }
        text += "'";
        break;
      }
      case SQLITE_BLOB: {
        const auto* b = static_cast<const uint8_t*>(api.sqlite3_column_blob(stmt, column));
        const int n = api.sqlite3_column_bytes(stmt, column);
        text = "X'";
        for (int k = 0; k < n; ++k) {
          text += hex[b[k] >> 4];
          text += hex[b[k] & 15];
        }
        text += "'";
        break;
      }
      default: text = "NULL"; break;
    }
    TBlob* blob = GetBlob(f, record);
    blob->SetAsWideString(UTF8ToUTF16(text));
    // The field itself is never null in this mode: a database NULL is shown as the word NULL.
    SetNull(f, record, false);
  }
}

void TSQLiteRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  TCRTableInfo* updating = GetUpdatingTableInfo();
  for (int i = 0; i < FieldDescs->Count(); ++i) {
    TCRFieldDesc* f = CRField(i);
    // Looks for the first automatic field, or one whose real name is rowid, in the table being
    // updated. Without such a table nothing matches, and fields of other tables in a join are
    // passed over.
    if ((f->IsAutoIncrement || SameText(f->ActualName, "rowid")) && f->TableInfo == updating &&
        updating != nullptr) {
      IdentityField = f;
      return;
    }
  }
}

void TSQLiteRecordSet::GetDataAsVariant(const uint8_t* dataBuf, uint16_t length, TDataKind kind,
                                        TDataKind subKind, bool hasParent, bool isFixed,
                                        Variant& value, bool useRollback) {
  if (kind != dkTimeStampTime) {
    TCRRecordSet::GetDataAsVariant(dataBuf, length, kind, subKind, hasParent, isFixed, value,
                                   useRollback);
    return;
  }
  const TSQLTimeStamp ts = LoadSQLTimeStamp(dataBuf);
  // The stored fraction counts microseconds, so 250000 gives 250 ms, and anything finer is
  // dropped.
  value = Variant::FromDate(EncodeTime(ts.Hour, ts.Minute, ts.Second,
                                           static_cast<int>(ts.Fractions / 1000)));
}

void TSQLiteRecordSet::PutDataAsVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind,
                                        uint16_t length, uint16_t scale, bool hasParent,
                                        const Variant& value, bool noRound) {
  if (kind != dkTimeStampTime) {
    TCRRecordSet::PutDataAsVariant(dataBuf, lengthPtr, kind, length, scale, hasParent, value,
                                   noRound);
    return;
  }
  TSQLTimeStamp ts = value.Deref().VType() == varDate ? DateTimeToSQLTimeStamp(value.AsDateTime())
                                                      : VarToSQLTimeStamp(value);
  // Only the time of day is kept, in line with how ReadValue fills this kind.
  ts.Year = ts.Month = ts.Day = 0;
  StoreSQLTimeStamp(dataBuf, ts);
}

bool TSQLiteRecordSet::SetProp(int code, const Variant& value) {
  switch (code) {
    // Consulted both when fields are described and when rows are fetched. It has to be set before
    // the description, because the text reading expects the wide text fields made there.
    case pkFetchAsSQLText: FetchAsSQLText = value.AsBoolean(); return true;
    case pkUnknownLengthAsString: UnknownLengthAsString = value.AsBoolean(); return true;
    case pkDetectTypesFromData: DetectTypesFromData = value.AsBoolean(); return true;
    case pkDetectTypesOnExecute: DetectTypesOnExecute = value.AsBoolean(); return true;
    case pkValuesAsStored: ValuesAsStored = value.AsBoolean(); return true;
    default: return TCRRecordSet::SetProp(code, value);
  }
}

bool TSQLiteRecordSet::GetProp(int code, Variant& value) {
  switch (code) {
    case pkUnknownLengthAsString: value = UnknownLengthAsString; return true;
    case pkDetectTypesFromData: value = DetectTypesFromData; return true;
    case pkDetectTypesOnExecute: value = DetectTypesOnExecute; return true;
    case pkValuesAsStored: value = ValuesAsStored; return true;
    default: return TCRRecordSet::GetProp(code, value);
  }
}

// ---------------------------------------------------------------------------------------------
// Metadata

std::unique_ptr<TCRRecordSet> TSQLiteMetaData::CreateRecordSet() {
  return CreateData<TSQLiteRecordSet>();
}

void TSQLiteMetaData::InternalGetMetaDataKindsList(std::vector<std::string>& list) {
  list = {"MetaDataKinds", "Restrictions", "Tables",      "Columns",
          "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};
}

void TSQLiteMetaData::CreateColumnsFields() {
  ClearFields();
  // The order of these fields is the order in which GetColumns passes its values to AddRow; the
  // two have to be changed together.
  AddField("TABLE_CATALOG", dkVarChar, 100);
  AddField("TABLE_SCHEMA", dkVarChar, 100);
  AddField("TABLE_NAME", dkVarChar, 100);
  AddField("COLUMN_NAME", dkVarChar, 100);
  AddField("POSITION", dkInteger, 0);
  AddField("DATA_TYPE", dkVarChar, 50);
  AddField("DATA_LENGTH", dkInteger, 0);
  AddField("DATA_PRECISION", dkInteger, 0);
  AddField("DATA_SCALE", dkInteger, 0);
  AddField("NULLABLE", dkInteger, 0);
  AddField("DEFAULT_VALUE", dkText, 0);
  AddField("PRIMARY_KEY", dkInteger, 0);
}

void TSQLiteMetaData::OpenQuery(TCRRecordSet& recordSet, const std::string& sql,
                                const std::vector<std::string>& values) {
  // The record set is reused for one query after another, so the previous statement is closed and
  // released before the new text goes in.
  recordSet.Close();
  recordSet.UnPrepare();
  recordSet.SetSQL(sql);
  TCRCommand& command = *recordSet.GetCommand();
  // Values go to the parameters by position. Surplus values are ignored, so the shorter of the two
  // lists sets the count.
  for (size_t i = 0; i < values.size() && i < static_cast<size_t>(command.Params.Count()); ++i) {
    TParamDesc* param = command.Params.GetItem(static_cast<int>(i));
    param->SetDataType(dkVarChar);
    param->SetValue(Variant(values[i]));
  }
  recordSet.Open();
}

std::string TSQLiteMetaData::RequiredTableName(const TMetaDataRestrictions& r) const {
  std::string name = Trimmed(RestrictionValue(r, "TABLE_NAME"));
  if (name.empty()) throw Exception(Format(SRestrictionMustBeSet, {std::string("TABLE_NAME")}));
  return name;
}

namespace {
// A restriction written as SQL writes a name: quotes come off ("my ""t""" is my "t").
std::string PlainName(const std::string& name) {
  return SQLiteInfo().NormalizeName(name, false, true);
}
}  // namespace

TData* TSQLiteMetaData::GetTables(const TMetaDataRestrictions& r) {
  const std::string name = Trimmed(RestrictionValue(r, "TABLE_NAME"));
  const std::string typeText = Trimmed(RestrictionValue(r, "TABLE_TYPE"));
  std::string types;
  // Without a type restriction both tables and views are listed; with one, only the words
  // recognized below switch their kind on.
  bool table = typeText.empty(), view = typeText.empty();
  std::vector<std::string> words;
  SQLiteInfo().NamesFromList(typeText, words, false);
  for (const std::string& w : words) {
    if (SameText(Trimmed(w), "table")) table = true;
    if (SameText(Trimmed(w), "view")) view = true;
  }
  if (table) types = "'table'";
  if (view) types += types.empty() ? "'view'" : ", 'view'";
  if (types.empty()) types = "''";
  std::string sql = "SELECT name, type FROM sqlite_master WHERE ";
  std::vector<std::string> values;
  if (!name.empty()) {
    sql += "lower(name) = lower(:name) AND ";
    values.push_back(AsciiLowerCase(PlainName(name)));
  }
  // The type list is put together from the fixed words above and can stand in the text, while the
  // table name travels as a parameter.
  sql += "lower(type) IN (" + types + ") ORDER BY name";
  OpenQuery(*RecordSet, sql, values);
  CreateTablesFields();
  OpenData();
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord())
    AddRow({Variant::Null(), Variant::Null(), RecordSetHelper->GetFieldValue(1),
            RecordSetHelper->GetFieldValue(2)});
  RecordSet->Close();
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetColumns(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string column = Trimmed(RestrictionValue(r, "COLUMN_NAME"));
  OpenQuery(*RecordSet,
            "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(:t)",
            {AsciiLowerCase(PlainName(table))});
  CreateColumnsFields();
  OpenData();
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord()) {
    const Variant name = RecordSetHelper->GetFieldValue(2);
    // Names are compared without regard to case, as SQLite treats column names, and the
    // restriction may be written with quotes.
    if (!column.empty() && !SameText(VarToStr(name), PlainName(column))) continue;
    std::string type = VarToStr(RecordSetHelper->GetFieldValue(3));
    int32_t precision = -1, scale = -1;
    // One number is a length, two are precision and scale: VARCHAR(20) fills DATA_LENGTH with 20,
    // DECIMAL(10,2) fills the other two with 10 and 2, and a type without a size leaves all three
    // null.
    LiteTextConvert::SplitTypeSize(type, precision, scale);
    Variant length = Variant::Null(), prec = Variant::Null(), sc = Variant::Null();
    if (precision >= 0 && scale < 0) length = precision;
    if (precision >= 0 && scale >= 0) {
      prec = precision;
      sc = scale;
    }
    AddRow({Variant::Null(), Variant::Null(), Variant(table), name,
            Variant(RecordSetHelper->GetFieldValue(1).AsInteger() + 1), Variant(Trimmed(type)),
            length, prec, sc,
            Variant(int32_t{1} - RecordSetHelper->GetFieldValue(4).AsInteger()),
            RecordSetHelper->GetFieldValue(5), RecordSetHelper->GetFieldValue(6)});
  }
  RecordSet->Close();
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetProcedures(const TMetaDataRestrictions&) {
  // SQLite has no stored procedures, so both procedure lists raise instead of returning an empty
  // result.
  throw Exception(SUnsupportedMetaDataKind);
}

TData* TSQLiteMetaData::GetProcedureParameters(const TMetaDataRestrictions&) {
  throw Exception(SUnsupportedMetaDataKind);
}

TData* TSQLiteMetaData::GetIndexes(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string index = Trimmed(RestrictionValue(r, "INDEX_NAME"));
  OpenQuery(*RecordSet, "SELECT seq, name, \"unique\" FROM pragma_index_list(:t)",
            {AsciiLowerCase(PlainName(table))});
  CreateIndexesFields();
  OpenData();
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord()) {
    const Variant name = RecordSetHelper->GetFieldValue(2);
    // An index name is compared exactly, case included, unlike the table name, which was lowered
    // and stripped of quotes for the query.
    if (!index.empty() && VarToStr(name) != index) continue;
    AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant::Null(), Variant::Null(),
            name, RecordSetHelper->GetFieldValue(3)});
  }
  RecordSet->Close();
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetIndexColumns(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string index = Trimmed(RestrictionValue(r, "INDEX_NAME"));
  const std::string unique = Trimmed(RestrictionValue(r, "UNIQUE"));
  OpenQuery(*RecordSet, "SELECT seq, name, \"unique\" FROM pragma_index_list(:t)",
            {AsciiLowerCase(PlainName(table))});
  // The names are gathered first and the record set closed, before a query per index is run on a
  // second one below.
  std::vector<std::string> indexes;
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord()) {
    const std::string name = VarToStr(RecordSetHelper->GetFieldValue(2));
    const int isUnique = RecordSetHelper->GetFieldValue(3).AsInteger();
    if (!index.empty() && name != index) continue;
    if (unique == "1" && isUnique == 0) continue;
    if (!unique.empty() && unique != "1" && unique != "0") continue;
    indexes.push_back(name);
  }
  RecordSet->Close();
  CreateIndexColumnsFields();
  OpenData();
  auto columns = CreateRecordSet();
  columns->SetConnection(Connection);
  // The inner record set is set up to read plain values: no mapping rules, all rows fetched at
  // once, long strings outside the record.
  columns->MapRules->Enabled = false;
  columns->SetProp(pkFetchAll, true);
  columns->SetProp(pkStringsInline, false);
  TDataHelper helper(columns.get());
  for (const std::string& name : indexes) {
    OpenQuery(*columns, "SELECT seqno, cid, name FROM pragma_index_info(:i)", {name});
    helper.AllocBuffer();
    while (helper.NextRecord())
      AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant::Null(), Variant::Null(),
              Variant(name), helper.GetFieldValue(3),
              Variant(helper.GetFieldValue(1).AsInteger() + 1), Variant("ASC")});
    // The buffer belongs to the query just read and is given back before the next index opens a
    // new one.
    helper.FreeBuffer();
    columns->Close();
  }
  Data->SetToBegin();
  return Data.get();
}

void TSQLiteMetaData::ReadConstraints(const std::string& table, TTableMembers& members) {
  OpenQuery(*RecordSet, "SELECT sql FROM sqlite_master WHERE lower(name) = :t AND type = 'table'",
            {AsciiLowerCase(PlainName(table))});
  RecordSetHelper->AllocBuffer();
  std::string sql;
  // The constraints are read out of the CREATE TABLE text that SQLite keeps. An unknown table, or
  // a view, gives no row and therefore an empty set of members.
  if (RecordSetHelper->NextRecord()) sql = VarToStr(RecordSetHelper->GetFieldValue(1));
  RecordSet->Close();
  std::string tableName;
  members = TTableMembers();
  if (!sql.empty()) ParseTableSQL(sql, tableName, members);
}

TData* TSQLiteMetaData::GetConstraints(const TMetaDataRestrictions& r) {
  static const char* const kinds[] = {"PRIMARY KEY", "UNIQUE", "CHECK", "FOREIGN KEY"};
  const std::string table = RequiredTableName(r);
  TTableMembers members;
  ReadConstraints(table, members);
  CreateConstraintsFields();
  OpenData();
  // The kind is an index into the names above, whose order follows the constants; an unexpected
  // value is listed as CHECK.
  for (const TConstraintInfo& c : members.Constraints)
    AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant(c.Name),
            Variant(kinds[c.Kind <= 3 ? c.Kind : 2])});
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetConstraintColumns(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string constraint = Trimmed(RestrictionValue(r, "CONSTRAINT_NAME"));
  TTableMembers members;
  ReadConstraints(table, members);
  CreateConstraintColumnsFields();
  OpenData();
  for (const TConstraintInfo& c : members.Constraints) {
    if (!constraint.empty() && c.Name != constraint) continue;
    // Positions count from 1 within each constraint and skip entries without a valid column, so
    // the numbers have no gaps.
    int32_t position = 0;
    for (const TIndexColumnInfo& ic : c.Columns) {
      if (ic.ColumnIndex < 0 || ic.ColumnIndex >= static_cast<int32_t>(members.Columns.size()))
        continue;
      AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant(c.Name),
              Variant(members.Columns[static_cast<size_t>(ic.ColumnIndex)].Name),
              Variant(++position)});
    }
  }
  Data->SetToBegin();
  return Data.get();
}

// The table-definition parser reads words (identifiers and keywords) and symbols; it never
// raises, and whatever it has read is completed with sizes and generated names.
void TSQLiteMetaData::ParseTableSQL(const std::string& sql, std::string& tableName,
                                    TTableMembers& members) {
  // Works in three stages: find the table name and the opening parenthesis, read the column
  // definitions, then read the table constraints. Running out of text at any point leads to
  // complete(), so a partly understood definition still gives what was read.
  members.Columns.clear();
  members.Constraints.clear();
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->UpperKeywords = false;
  parser->KeepQuotes = true;
  std::string lexem;
  TLexemCode code = lxEndOfText;
  auto next = [&]() { return code = parser->GetNext(lexem); };
  // Keywords count as words too, as many of them may serve as column or type names.
  auto isWord = [&]() { return code == lxIdentifier || code >= 100; };
  auto is = [&](const char* word) { return isWord() && SameText(lexem, word); };
  const TSQLiteInfo& info = SQLiteInfo();
  auto complete = [&]() {
    for (TColumnInfo& c : members.Columns) {
      // The type was collected with its size in one string, as "DECIMAL(10,2)"; it is taken apart
      // here, once, for all columns.
      LiteTextConvert::SplitTypeSize(c.DataType, c.Length, c.Scale);
      c.DataType = Trimmed(c.DataType);
    }
    const std::string lowerTable = AsciiLowerCase(info.UnQuote(tableName));
    for (TConstraintInfo& c : members.Constraints) {
      static const char* const prefixes[] = {"pk_", "u_", "c_", "fk_"};
      // Names are generated from kind, table and columns, whatever name the definition gave: a
      // unique key on code in table orders becomes u_orders_code. A primary key is named by its
      // table alone, as there is at most one.
      c.Name = prefixes[c.Kind <= 3 ? c.Kind : 2] + lowerTable;
      if (c.Kind != ctPrimaryKey)
        for (const TIndexColumnInfo& ic : c.Columns)
          c.Name += "_" + AsciiLowerCase(members.Columns[static_cast<size_t>(ic.ColumnIndex)].Name);
      // Also catches the key written as a table constraint, PRIMARY KEY(id), which the column
      // stage could not see.
      if (c.Kind == ctPrimaryKey && c.Columns.size() == 1) {
        TColumnInfo& col = members.Columns[static_cast<size_t>(c.Columns[0].ColumnIndex)];
        if (SameText(col.DataType, "INTEGER")) col.AutoIncrement = 1;
      }
    }
  };
  // A name passed in by the caller skips the search, and the text is then read from its first
  // parenthesis.
  if (tableName.empty()) {
    for (;;) {
      if (next() == lxEndOfText) return complete();
      if (is("TABLE") || is("EXISTS")) break;
    }
    do {
      // For CREATE TABLE IF NOT EXISTS t the loop above stops at TABLE and this one passes over
      // the three words, so the current lexem is t.
      next();
    } while (is("IF") || is("NOT") || is("EXISTS"));
    if (code == lxEndOfText) return complete();
    tableName = lexem;
  }
  while (code != lxLeftParen) {
    if (next() == lxEndOfText) return complete();
  }
  // Column definitions.
  bool tableConstraints = false;
  for (;;) {
    next();
    if (!isWord()) return complete();
    // One of these words in the place of a column name means that the column list is over and
    // table constraints begin.
    if (is("CONSTRAINT") || is("PRIMARY") || is("FOREIGN") || is("CHECK") || is("UNIQUE")) {
      tableConstraints = true;
      break;
    }
    members.Columns.emplace_back();
    // The column is addressed by its index, since the list can move in memory as it grows, and
    // constraints refer to columns by index as well.
    const size_t index = members.Columns.size() - 1;
    members.Columns[index].Name = info.UnQuote(lexem);
    // While typePhase is on, what is read belongs to the type. The first constraint word switches
    // it off for the rest of the column.
    bool typePhase = true, defaultPending = false, notSeen = false;
    int depth = 0;
    bool endColumn = false, endAll = false;
    while (!endColumn && !endAll) {
      next();
      TColumnInfo& col = members.Columns[index];
      if (code == lxEndOfText) {
        endAll = true;
        break;
      }
      if (defaultPending) {
        // A parenthesised expression or a signed number is one default value.
        col.DefaultValue = lexem;
        if (code == lxLeftParen) {
          int inner = 1;
          while (inner > 0 && next() != lxEndOfText) {
            if (code == lxLeftParen) ++inner;
            if (code == lxRightParen) --inner;
            col.DefaultValue += lexem;
          }
        } else if (lexem == "-" || lexem == "+") {
          if (next() != lxEndOfText) col.DefaultValue += lexem;
        }
        defaultPending = false;
        typePhase = false;
        if (code == lxEndOfText) {
          endAll = true;
          break;
        }
        continue;
      }
      if (code == lxLeftParen) {
        // Inside parentheses a comma belongs to the type or expression. In DECIMAL(10,2) it is
        // read at depth 1, misses the column-end test and is added to the type.
        ++depth;
        if (typePhase) col.DataType += lexem;
        continue;
      }
      if (code == lxRightParen) {
        // A closing parenthesis without an open one is the end of the whole table definition.
        if (depth == 0) {
          endAll = true;
          break;
        }
        --depth;
        if (typePhase) col.DataType += lexem;
        continue;
      }
      if (code == lxComma && depth == 0) {
        endColumn = true;
        break;
      }
      if (isWord()) {
        // NOT counts only for the word right after it: each word clears the mark and keeps the old
        // state for the NULL case below.
        const bool wasNot = notSeen;
        notSeen = false;
        if (depth > 0) {
          if (typePhase) col.DataType += (col.DataType.empty() || col.DataType.back() == '(' ||
                                          col.DataType.back() == ',') ? lexem : " " + lexem;
          continue;
        }
        if (is("PRIMARY") || is("UNIQUE")) {
          const bool primary = is("PRIMARY");
          // Recorded as a constraint of its own on this one column, so keys written at the column
          // and at the table end up in one list.
          members.Constraints.push_back(
              {primary ? ctPrimaryKey : ctUnique, "", {{static_cast<int32_t>(index), 0}}});
          if (primary) {
            if (SameText(Trimmed(col.DataType), "INTEGER")) col.AutoIncrement = 1;
            next();  // KEY
            if (code == lxEndOfText) {
              endAll = true;
              break;
            }
          }
          typePhase = false;
        } else if (is("NOT")) {
          notSeen = true;
          typePhase = false;
        } else if (is("NULL")) {
          // A bare NULL only states that nulls are allowed, so the flag is set when NOT came just
          // before.
          if (wasNot) col.NotNull = 1;
          typePhase = false;
        } else if (is("DEFAULT")) {
          defaultPending = true;
          typePhase = false;
        } else if (is("FOREIGN") || is("CHECK") || is("AUTOINCREMENT") || is("REFERENCES") ||
                   is("CONSTRAINT") || is("GENERATED") || is("AS")) {
          // Column constraints: what follows them is no part of the type.
          typePhase = false;
        } else if (typePhase) {
          // Types of several words are joined by blanks, as in UNSIGNED BIG INT.
          if (!col.DataType.empty()) col.DataType += ' ';
          col.DataType += lexem;
          if (SameText(col.DataType, "AUTOINC")) col.AutoIncrement = 1;
        }
        continue;
      }
      if (typePhase) col.DataType += lexem;
    }
    if (endAll) return complete();
  }
  // Table constraints.
  while (tableConstraints) {
    // Skips CONSTRAINT and the name after it until a word that tells the kind: for CONSTRAINT c1
    // UNIQUE (a) the current lexem is UNIQUE afterwards.
    while (is("CONSTRAINT") || !(is("PRIMARY") || is("FOREIGN") || is("CHECK") || is("UNIQUE"))) {
      if (next() == lxEndOfText) return complete();
    }
    TConstraintInfo constraint;
    constraint.Kind = is("PRIMARY") ? ctPrimaryKey
                      : is("UNIQUE") ? ctUnique
                      : is("FOREIGN") ? ctForeignKey
                                      : ctCheck;
    while (code != lxLeftParen) {
      if (next() == lxEndOfText) {
        members.Constraints.push_back(std::move(constraint));
        return complete();
      }
    }
    // Parentheses nested in the list, as in a CHECK expression, are counted, so the loop ends at
    // the one that closes the list.
    int listDepth = 0;
    for (;;) {
      next();
      if (code == lxEndOfText) break;
      if (code == lxLeftParen) {
        ++listDepth;
        continue;
      }
      if (code == lxRightParen) {
        if (listDepth == 0) break;
        --listDepth;
        continue;
      }
      if (!isWord()) continue;
      const std::string plain = info.UnQuote(lexem);
      // Any word equal to a column name is taken as a column of the constraint. For a CHECK this
      // collects the columns its expression mentions; other words are ignored.
      for (size_t c = 0; c < members.Columns.size(); ++c) {
        if (members.Columns[c].Name != plain) continue;
        constraint.Columns.push_back({static_cast<int32_t>(c), 0});
        // One lexem is read ahead to look for DESC. Anything else goes back, because it may be the
        // comma or the closing parenthesis the loop needs.
        next();
        if (is("DESC"))
          constraint.Columns.back().Descending = 1;
        else
          parser->Back();
        break;
      }
    }
    members.Constraints.push_back(std::move(constraint));
    if (code == lxEndOfText) return complete();
    // To the next constraint or the end of the definition.
    int depth = 0;
    // Passes over what may follow the list, such as REFERENCES p(id) ON DELETE CASCADE. Counting
    // parentheses keeps the one around id from being taken for the end of the table.
    for (;;) {
      next();
      if (code == lxEndOfText) return complete();
      if (code == lxLeftParen) ++depth;
      else if (code == lxRightParen) {
        if (depth == 0) return complete();
        --depth;
      } else if (code == lxComma && depth == 0) {
        // Reads the first word of the next constraint, where the outer loop picks up.
        next();
        break;
      }
    }
  }
  complete();
}

// ---------------------------------------------------------------------------------------------
// Loader

void TSQLiteLoader::CreateCommand() {
  Command = std::make_unique<TSQLiteCommand>();
  // The INSERT's parameters are made with the columns' kinds before its text is set.
  Command->SetProp(pkVerbatimSQL, true);
}

TCRTransaction* TSQLiteLoader::UsedTransaction() const {
  // A transaction set on the loader has precedence over the connection's own; without a connection
  // the result is null, and callers test for that.
  if (Transaction) return Transaction;
  return Connection ? Connection->GetInternalTransaction() : nullptr;
}

void TSQLiteLoader::CommitAndRestart() {
  TCRTransaction* t = UsedTransaction();
  if (!t) return;
  // Work already pending is committed, then a new transaction begins, so the rows that follow are
  // again written together and not each in a transaction of its own.
  if (t->GetInTransaction()) t->Commit();
  t->StartTransaction();
}

void TSQLiteLoader::InternalPrepare() {
  TCRSimpleLoader::InternalPrepare();
  RowsLoaded = 0;
  // The setting is taken over at the start of a load, so changing the property while rows are
  // being loaded does not leave a transaction half managed.
  if (Connection) AutoTransactionsActive = AutoTransactions;
  if (AutoTransactionsActive) CommitAndRestart();
}

void TSQLiteLoader::FlushRow() {
  TCRSimpleLoader::FlushRow();
  // Counted after the row has been written. With RowsPerCommit at 1000, a commit follows rows
  // 1000, 2000 and so on.
  ++RowsLoaded;
  // Without a positive row count there is no periodic commit (and no division by zero).
  if (AutoTransactionsActive && RowsPerCommit > 0 && RowsLoaded % RowsPerCommit == 0)
    CommitAndRestart();
}

void TSQLiteLoader::Unprepare() {
  TCRTransaction* t = UsedTransaction();
  // Commits the rows since the last periodic commit: of 2500 rows with 1000 per commit, these are
  // the last 500.
  if (AutoTransactionsActive && t && t->GetInTransaction()) t->Commit();
  TCRSimpleLoader::Unprepare();
}

bool TSQLiteLoader::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkAutoTransactions: AutoTransactions = value.AsBoolean(); return true;
    case pkRowsPerCommit: RowsPerCommit = value.AsInteger(); return true;
    default: return TCRSimpleLoader::SetProp(code, value);
  }
}

bool TSQLiteLoader::GetProp(int code, Variant& value) {
  switch (code) {
    case pkAutoTransactions: value = AutoTransactions; return true;
    case pkRowsPerCommit: value = RowsPerCommit; return true;
    default: return TCRSimpleLoader::GetProp(code, value);
  }
}

}  // namespace travo
