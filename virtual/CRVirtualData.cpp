/*
 * Holds the storage-independent half of a virtual table's data source, plus the comparison and
 * text helpers that keep its results in line with SQLite's. A scan starts in GetFirstRecord and
 * goes on through GetNextRecord. Either one walks a sorted local index in IndexScan or steps
 * record by record in FindNext, and both ways test the remaining terms with RecordOmitted before
 * fetching the record. Operations that depend on the storage raise an abstract error until a
 * descendant overrides them. Plans and local indexes are shared state, dropped together by
 * ResetPlans when data changes. The column list must be filled before the schema text is built.
 */
#include "virtual/CRVirtualData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteParserVirtual.h"
#include "virtual/CRVirtualDataInternal.h"
#include "virtual/VirtualDataTypeMap.h"

namespace travo {

using namespace virtual_internal;

namespace {

// SQLite's own entry points for what needs no connection (the keyword list).
TSQLite3API& LinkedAPI() {
  // The initializer runs once, on the first call, and C++ makes that safe between threads. The
  // table is static too, so the returned reference stays valid for later callers.
  static TSQLite3API* api = [] {
    static TSQLite3API table;
    table.Direct = true;
    table.Load();
    return &table;
  }();
  return *api;
}

// Compares instead of subtracting, because a difference such as INT64_MIN - 1 would overflow.
int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// The range checks come first because casting a double outside the int64_t range is undefined
// behaviour; after them d is at least -2^63 and below 2^63.
int VirtualCompareInt64Double(int64_t i, double d) {
  // SQLite takes a NaN as NULL, which sorts before every number, so the integer is the greater
  // one.
  if (std::isnan(d)) return 1;
  if (d < -9223372036854775808.0) return 1;
  // 2^63 itself is excluded: it is exact as a double but one more than the largest int64_t.
  if (d >= 9223372036854775808.0) return -1;
  // Above 2^53 this conversion may round. With i = 9007199254740993 and d = 9007199254740992.0
  // both doubles are equal, so neither test below returns and the integer comparison gives 1.
  double id = static_cast<double>(i);
  if (id < d) return -1;
  if (id > d) return 1;
  // Equal as doubles: decide in integers (d is integral or i was rounded).
  int64_t di = static_cast<int64_t>(d);
  if (i != di) return i < di ? -1 : 1;
  double frac = d - static_cast<double>(di);
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

bool VirtualWideIntegerNumber(const Variant& v, int64_t& integer, double& real) {
  switch (v.VType()) {
    case varUInt64: {
      const uint64_t u = v.AsUInt64();
      // The top half of the unsigned range has no int64_t form, so 2^63 and above go out as a
      // real; smaller values fall through to the integer result.
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        real = static_cast<double>(u);
        return true;
      }
      break;
    }
    case varSingle: case varDouble: case varCurrency: {
      const double d = v.AsDouble();
      // Written as a negated range so that a NaN, for which both comparisons are false, also
      // leaves through `real`.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
        real = d;
        return true;
      }
      break;
    }
    default:
      break;
  }
  // Reached only after the unsigned and floating values that do not fit 64 signed bits have
  // returned.
  integer = v.AsInt64();
  return false;
}

// Expects a true sign. The "not comparable" result -2 would pass here as "less than" (and as "not
// equal"), so a caller has to sort it out beforehand. An unknown operation selects no row.
bool VirtualSatisfies(uint8_t operation, int c) {
  switch (operation) {
    case voEQ: return c == 0;
    case voGT: return c > 0;
    case voLT: return c < 0;
    case voGE: return c >= 0;
    case voLE: return c <= 0;
    case voNE: return c != 0;
    default: return false;
  }
}

namespace {

// Folds A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters stay as they are,
// as in SQLite's NOCASE.
unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int CompareBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // memcmp compares bytes as unsigned, and it is not called for a length of 0, where an empty view
  // may hold a null pointer.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  // With equal common bytes the shorter text sorts first: "ab" comes before "abc".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

std::string VirtualRealToText(double value) {
  // Empty text stands for NaN, which SQLite has no REAL value for.
  if (std::isnan(value)) return {};
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text = buffer;
  size_t e = text.find('e');
  // Makes the text read as a real: 1 gives "1" and becomes "1.0", 1e20 gives "1e+20" and becomes
  // "1.0e+20", while 0.5 already has its point and stays.
  if (text.find('.') == std::string::npos) {
    if (e == std::string::npos)
      text += ".0";
    else
      text.insert(e, ".0");
  }
  return text;
}

uint8_t VirtualCollationCode(std::string_view name) {
  if (SameText(name, "BINARY")) return vcBinary;
  if (SameText(name, "NOCASE")) return vcNoCase;
  if (SameText(name, "RTRIM")) return vcRTrim;
  return vcOther;
}

// TFieldAccessor ---------------------------------------------------------------------------------

int64_t TFieldAccessor::GetAsInt64(int32_t, const void*) const { return 0; }
double TFieldAccessor::GetAsDouble(int32_t, const void*) const { return 0; }
void TFieldAccessor::GetAsAnsiString(std::string& text, int32_t, const void*) const {
  text.clear();
}
void TFieldAccessor::GetAsWideString(std::u16string& text, int32_t, const void*) const {
  text.clear();
}

// TVirtualSQLInfo ------------------------------------------------------------------------------

bool TVirtualSQLInfo::IsQuoted(std::string_view name) const {
  if (name.size() < 2) return false;
  for (const auto& pair : VirtualQuotePairs)
    if (name.front() == pair[0] && name.back() == pair[1]) return true;
  return false;
}

int TVirtualSQLInfo::PickQuotePair(std::string_view name) const {
  for (int i = 0; i < 4; ++i)
    if (name.find(VirtualQuotePairs[i][0]) == std::string_view::npos &&
        name.find(VirtualQuotePairs[i][1]) == std::string_view::npos)
      return i;
  return 1;
}

// Existing quotes are stripped first, so a name comes out in one form however it was quoted: [my
// col] becomes my col and then "my col", and quotes that are not needed disappear.
void TVirtualSQLInfo::QuoteIfNeeded(std::string& name) const {
  if (IsQuoted(name)) {
    char right = name.back();
    std::string inner;
    // Copies what lies between the outer quotes. For "a""b" the quote at index 2 is copied and the
    // one at index 3 skipped, giving a"b. The i + 2 bound keeps the closing quote from being taken
    // as the second half of a pair.
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      inner += name[i];
      // A doubled closing quote inside stands for one.
      if (name[i] == right && i + 2 < name.size() && name[i + 1] == right) ++i;
    }
    name = std::move(inner);
  }
  // A name of nothing but its quotes is now empty and stays so, without going to the keyword
  // check.
  if (name.empty()) return;
  bool keyword = false;
  int index = 0;
  if (Keywords != nullptr) keyword = Keywords->Find(AsciiUpperCase(name), index);
  // SQLite's own list is asked as well, since the schema text is parsed by SQLite and a word
  // missing from the dialect's list may still be reserved there.
  if (!keyword) {
    TSQLite3API& api = LinkedAPI();
    keyword = api.sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) != 0;
  }
  // Names are quoted with double quotes, doubling the ones inside: brackets cannot be escaped,
  // so a name holding "]" would end a bracketed name early.
  if (keyword || QuotesNeeded(name)) name = Quote(name, '"', '"');
}

// TVirtualData ---------------------------------------------------------------------------------

TVirtualData::TVirtualData() { CreateSQLInfo(); }

TVirtualData::~TVirtualData() {
  ClearLocalIndexes();
  Plans.clear();
}

// Storage operations raise when called instead of being pure virtual, so a descendant can be
// created with only the ones it uses overridden.
const TFieldAccessor& TVirtualData::GetFieldAccessorClass() const { RaiseAbstractError(); }

// The base constructor calls this, and at that point C++ runs this version even when a descendant
// overrides it. A descendant with its own quoting has to set SQLInfo again once its own
// construction has begun.
void TVirtualData::CreateSQLInfo() {
  SQLInfo = std::make_unique<TVirtualSQLInfo>(SQLParserClass<TLiteParser>,
                                              &LiteParserVirtual::LiteKeywordLexems());
}

// The terms are joined by AND, so the first one that fails omits the current record. `skip` is the
// position of a term already proved by an index; -1 matches no position, so every term is tested.
bool TVirtualData::RecordOmitted(const TVirtualConstraint& constraint, int32_t skip) {
  for (size_t i = 0; i < constraint.Items.size(); ++i) {
    if (static_cast<int32_t>(i) == skip) continue;
    if (!MatchConstraintItem(constraint.Items[i])) return true;
  }
  return false;
}

// Steps before it tests, so the source must stand before the first record or on the one returned
// last; otherwise a record would be lost or repeated.
bool TVirtualData::FindNext(const TVirtualConstraint& constraint) {
  for (;;) {
    // Checked before the step as well as after it, so that a source already at its end is not
    // moved further.
    if (Eof()) return false;
    MoveNext();
    if (Eof()) return false;
    if (!RecordOmitted(constraint, -1)) {
      // Fetched only once the record has passed its terms, so rejected records skip this step.
      FetchRecord();
      return true;
    }
  }
}

void TVirtualData::DescribeFields(const Variant&) { InternalDescribeFields(); }
void TVirtualData::MoveToStart() { RaiseAbstractError(); }
void TVirtualData::MoveNext() { RaiseAbstractError(); }
bool TVirtualData::Eof() { RaiseAbstractError(); }
bool TVirtualData::IsSupportedDataType(uint16_t dataType) const {
  return dataType >= 1 && dataType <= 33;
}
bool TVirtualData::MatchFieldValue(int32_t, uint8_t, const Variant&, uint8_t) {
  RaiseAbstractError();
}
bool TVirtualData::MatchFieldInt64(int32_t, uint8_t, int64_t) { RaiseAbstractError(); }
bool TVirtualData::MatchFieldDouble(int32_t, uint8_t, double) { RaiseAbstractError(); }

// The table is indexed by data kind, so its order must follow the kind codes. Empty slots and
// kinds beyond its end become BLOB.
std::string TVirtualData::GetFieldTypeName(const TVirtualFieldDesc& field) const {
  static constexpr const char* kNames[] = {
      nullptr,      "VARCHAR",  "EXTVARCHAR", "WVARCHAR", "EXTWVARCHAR", "CHAR",
      "WCHAR",      "TINYINT",  "SMALLINT",   "INTEGER",  "BIGINT",      "BYTE",
      "WORD",       "LONGWORD", "UBIGINT",    "REAL",     nullptr,       "EXTENDED",
      "MONEY",      "BCD",      "FMTBCD",     "DATE",     "TIME",        "DATETIME",
      "TIMESTAMP",  "TIMESTAMPOFFSET", "BOOLEAN", "BYTES", "VARBYTES",   nullptr,
      "EXTVARBYTES", "BLOB",    "TEXT",       "WTEXT",    nullptr,       "OBJECT",
      nullptr,      "ARRAY",    "ATABLE",     "GUID",     "CURSOR",      "XML"};
  uint16_t kind = field.DataType;
  // Handled ahead of the table because the name depends on the scale: NUMERIC with decimals, FLOAT
  // without.
  if (kind == dkFloat) return field.Scale > 0 ? "NUMERIC" : "FLOAT";
  if (kind < std::size(kNames) && kNames[kind] != nullptr) return kNames[kind];
  return "BLOB";
}

std::string TVirtualData::GetFieldTypeDecl(const TVirtualFieldDesc& field) const {
  std::string text = DeclaredTypeName(GetFieldTypeName(field));
  uint16_t kind = field.DataType;
  // The kind numbers are positions in the table of GetFieldTypeName and must change with it. A
  // kind 1 column of length 20 gets "(20)", a kind 19 column of length 10 and scale 2 gets "(10,
  // 2)", and a kind 23 column gets "(3)" for scale 3 but nothing for scale 0.
  if ((kind >= 1 && kind <= 6) || kind == 27 || kind == 28 || kind == 30 || kind == 39)
    text += "(" + std::to_string(field.Length) + ")";
  else if (kind == 16 || kind == 19 || kind == 20)
    text += "(" + std::to_string(field.Length) + ", " + std::to_string(field.Scale) + ")";
  else if ((kind == 22 || kind == 23 || kind == 24) && field.Scale > 0)
    text += "(" + std::to_string(field.Scale) + ")";
  return text;
}

bool TVirtualData::IsActive() { RaiseAbstractError(); }

// Walks the index from position p to the first record that passes the other terms, and answers its
// record number. A p of -1, meaning that no key matched, ends the scan at once.
int64_t TVirtualData::IndexScan(TVirtualConstraint& c, int32_t p) {
  TVirtualLocalIndex& index = *c.Index;
  while (p >= 0) {
    int64_t recNo = index.GetItemRecNo(index.GetItem(p));
    // The source must stand on the record before the check below, which tests terms against the
    // current record.
    SetRecordNo(recNo);
    // The key term is left out: FindFirst or MatchPosition has already established it for this
    // position.
    if (!RecordOmitted(c, c.KeyItem)) {
      FetchRecord();
      return recNo;
    }
    // MatchPosition stores the position it accepts in the constraint, so the next step, here or in
    // GetNextRecord, continues from there. The walk ends at the first position it refuses.
    p = index.MatchPosition(c.Position + 1, c);
  }
  return -1;
}

int64_t TVirtualData::GetFirstRecord(TVirtualConstraint* c) {
  if (c == nullptr) return -1;
  if (c->LocalIndex >= 0 && c->Index && c->KeyItem >= 0)
    return IndexScan(*c, c->Index->FindFirst(*c));
  MoveToStart();
  return FindNext(*c) ? GetRecordNo() : -1;
}

// An index scan resumes from the position kept in the constraint and uses recNo only for the end
// check, so the caller must pass the same constraint that GetFirstRecord worked on. A sequential
// scan resumes from recNo.
int64_t TVirtualData::GetNextRecord(int64_t recNo, TVirtualConstraint* c) {
  if (IsEndRecNo(recNo) || c == nullptr) return -1;
  if (c->LocalIndex >= 0 && c->Index && c->KeyItem >= 0)
    return IndexScan(*c, c->Index->MatchPosition(c->Position + 1, *c));
  // Several cursors can share one source, and another may have moved it since the last row, so the
  // scan's own record is restored before stepping on.
  SetRecordNo(recNo);
  return FindNext(*c) ? GetRecordNo() : -1;
}

int64_t TVirtualData::GetRecordNo() { RaiseAbstractError(); }
void TVirtualData::SetRecordNo(int64_t) { RaiseAbstractError(); }
int32_t TVirtualData::GetRecordCount() { RaiseAbstractError(); }

// The checked at() throws for an index outside the column list instead of reading past it.
uint16_t TVirtualData::GetFieldType(int32_t fieldIndex) const {
  return Fields.at(static_cast<size_t>(fieldIndex)).DataType;
}
uint16_t TVirtualData::GetFieldScale(int32_t fieldIndex) const {
  return Fields.at(static_cast<size_t>(fieldIndex)).Scale;
}

bool TVirtualData::IsFieldNull(int32_t) { RaiseAbstractError(); }
void TVirtualData::ReadFieldValue(Variant&, int32_t) { RaiseAbstractError(); }

void TVirtualData::GetFieldValue(Variant& value, int32_t fieldIndex, bool& isNull) {
  // Cleared first because callers reuse the Variant from cell to cell; a NULL field would
  // otherwise leave the previous value in it.
  value.Clear();
  isNull = IsFieldNull(fieldIndex);
  if (!isNull) ReadFieldValue(value, fieldIndex);
}

void TVirtualData::UpdateRecord(TVirtualValues&) { RaiseAbstractError(); }
void TVirtualData::InsertRecord(TVirtualValues&) { RaiseAbstractError(); }
void TVirtualData::DeleteRecord() { RaiseAbstractError(); }
bool TVirtualData::InTransaction() { RaiseAbstractError(); }
void TVirtualData::StartTransaction() { RaiseAbstractError(); }
void TVirtualData::CommitTransaction() { RaiseAbstractError(); }
void TVirtualData::RollbackTransaction() { RaiseAbstractError(); }
bool TVirtualData::IsFieldComparable(int32_t) { RaiseAbstractError(); }

int TVirtualData::CompareInt64(int32_t fieldIndex, const void* item, int64_t value) {
  int64_t key = GetFieldAccessorClass().GetAsInt64(fieldIndex, item);
  return Sign(key, value);
}

int TVirtualData::CompareDouble(int32_t fieldIndex, const void* item, double value) {
  // Exact, as SQLite compares: an indexed term must select the rows a scan selects.
  double key = GetFieldAccessorClass().GetAsDouble(fieldIndex, item);
  return Sign(key, value);
}

int TVirtualData::CompareAnsiString(int32_t fieldIndex, const void* item, std::string_view value,
                                    uint8_t collation, const std::string&) {
  std::string key;
  GetFieldAccessorClass().GetAsAnsiString(key, fieldIndex, item);
  if (collation > vcOther) return 0;
  return VirtualCompareText(key, value, collation);
}

int VirtualCompareText(std::string_view k, std::string_view v, uint8_t collation) {
  switch (collation) {
    case vcNoCase: {
      size_t n = std::min(k.size(), v.size());
      for (size_t i = 0; i < n; ++i) {
        unsigned char a = AsciiLower(static_cast<unsigned char>(k[i]));
        unsigned char b = AsciiLower(static_cast<unsigned char>(v[i]));
        if (a != b) return a < b ? -1 : 1;
      }
      // Reached when the folded common part is equal: "ABC" against "abcd" gives -1 by length.
      return k.size() < v.size() ? -1 : (k.size() > v.size() ? 1 : 0);
    }
    case vcRTrim:
      // Trailing blanks do not count, as in SQLite's RTRIM.
      while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      // The views are this function's own copies, so trimming leaves the caller's texts alone; "ab
      // " and "ab" compare as 0.
      return CompareBytes(k, v);
    default:
      return CompareBytes(k, v);
  }
}

// Converts the value to UTF-8 so that wide and 8-bit texts share one ordering. Bytewise UTF-8
// order is code point order, which UTF-16 units do not keep for surrogate pairs. The converted
// text lives until the call returns.
int TVirtualData::CompareWideString(int32_t fieldIndex, const void* item,
                                    std::u16string_view value, uint8_t collation,
                                    const std::string& collationName) {
  return CompareAnsiString(fieldIndex, item, UTF16ToUTF8(value), collation, collationName);
}

int TVirtualData::CompareVariant(int32_t, const void*, const Variant&) { return -2; }

// The base cannot tell which keys a change touches, so it drops every index and plan. A descendant
// that maintains its indexes can override this.
void TVirtualData::DataChanged(TVirtualValues&) { ResetPlans(); }

void TVirtualData::EstimateCost(const TVirtualConstraint& constraint, int32_t& cost) {
  cost = 0;
  for (const TVirtualConstraintItem& item : constraint.Items) {
    // Such an item stands for no column and must be passed over before the checked lookup below.
    if (item.FieldIndex == NotUsedFieldIndex) continue;
    const TVirtualFieldDesc& field = Fields.at(static_cast<size_t>(item.FieldIndex));
    cost += field.Indexed ? 5 : 10;
  }
  // Without a usable term the whole table is read, at ten per column: 80 for eight columns,
  // against 5 for a single indexed term.
  if (cost == 0) cost = static_cast<int32_t>(Fields.size()) * 10;
}

// Positions in Plans obtained earlier no longer name their plans after this. Running scans share
// ownership of their index, so an index they use outlives its removal from the list.
void TVirtualData::ResetPlans() {
  ClearLocalIndexes();
  Plans.clear();
  PlanCount = 0;
}

// Compares the shape of a plan, not its argument values, so one cached plan serves repeated runs
// with different arguments. Items must match in the same order. The result is a zero-based
// position in Plans.
int32_t TVirtualData::FindConstraint(const TVirtualConstraint& c) const {
  for (size_t n = 0; n < Plans.size(); ++n) {
    const TVirtualConstraint& p = Plans[n];
    if (p.LocalIndex != c.LocalIndex || p.KeyItem != c.KeyItem ||
        p.Items.size() != c.Items.size())
      continue;
    bool same = true;
    for (size_t i = 0; same && i < c.Items.size(); ++i) {
      const TVirtualConstraintItem &a = p.Items[i], &b = c.Items[i];
      // The collation is part of the plan: the source compares the term under it.
      same = a.FieldIndex == b.FieldIndex && a.ArgIndex == b.ArgIndex &&
             a.Operation == b.Operation && a.Collation == b.Collation;
    }
    if (same) return static_cast<int32_t>(n);
  }
  return -1;
}

// Returns the new number of plans, which is one more than the plan's position: the first call
// returns 1 for the plan at position 0.
int32_t TVirtualData::AddConstraint(const TVirtualConstraint& constraint) {
  TVirtualConstraint copy = constraint;
  copy.Index.reset();  // the cache does not keep indexes alive
  Plans.push_back(std::move(copy));
  return ++PlanCount;
}

// No key is declared: SQLite would take it as a promise that no two rows share it (and drop a
// DISTINCT over it), which a table file cannot keep -- a tag may hold duplicates, and a file
// written elsewhere may repeat even a candidate key. Searches reach tags through xBestIndex.
std::string TVirtualData::BuildTableSchema() {
  // Gives empty text until the columns have been described, since a table needs at least one.
  if (Fields.empty()) return {};
  std::string text = "CREATE TABLE VT(";
  for (size_t i = 0; i < Fields.size(); ++i) {
    const TVirtualFieldDesc& f = Fields[i];
    // A copy, because QuoteIfNeeded rewrites the name in place and the field must keep its plain
    // one.
    std::string name = f.Name;
    SQLInfo->QuoteIfNeeded(name);
    text += name + " ";
    // SQLite looks for this word in a virtual table column's type, removes it and leaves the
    // column out of SELECT *.
    if (f.Hidden) text += "HIDDEN ";
    text += GetFieldTypeDecl(f);
    if (f.Required) text += " NOT NULL";
    if (i + 1 < Fields.size()) text += ", ";
  }
  return text + ")";
}

// Opens the source if necessary, since describing may need it open, and leaves it open afterwards.
void TVirtualData::PrepareFields(const Variant& arg) {
  if (!GetOpened()) Open();
  DescribeFields(arg);
}

void TVirtualData::EnsureActive() {
  // Only a source that closes when unused can have gone inactive between scans. Testing that flag
  // first also means other sources need not implement IsActive, which raises in the base.
  if (CloseWhenUnused && !IsActive()) Activate();
}

// TVirtualTableHost -----------------------------------------------------------------------------

std::string TVirtualTableHost::DateTimeToText(uint16_t kind, const Variant& value,
                                              uint16_t scale) const {
  TDateTime dt = value.AsDateTime();
  std::string format = kind == dkDate   ? "yyyy-mm-dd"
                       : kind == dkTime ? "hh:nn:ss"
                                        : "yyyy-mm-dd hh:nn:ss";
  std::string text = FormatDateTime(format, dt);
  // Dates carry no fraction. The milliseconds are written as three digits and then cut or padded
  // with zeros to the scale, at most six: 7 ms gives ".00" at scale 2 (cut, not rounded) and
  // ".007000" at scale 6.
  if (kind != dkDate && scale > 0) {
    int h, n, s, ms;
    DecodeTime(dt, h, n, s, ms);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", ms);
    std::string fraction = digits;
    fraction.resize(std::min<size_t>(scale, 6), '0');
    text += "." + fraction;
  }
  return text;
}

// Goes through the virtual WriteDateTimeText, so a host that overrides that one gets the same date
// text from both.
void TVirtualTableHost::WriteDateText(std::string& text, int year, int month, int day) const {
  WriteDateTimeText(text, dkDate, Variant::FromDate(EncodeDate(year, month, day)), 0);
}

std::string TVirtualTableHost::VariantToText(const Variant& value) const {
  // References and arrays are passed on as their raw bytes; other values take the Variant's own
  // text form.
  if (value.IsByRef() || value.IsArray()) return BytesOf(value);
  return value.AsString();
}

TBytes TVirtualTableHost::VariantToBytes(const Variant& value) const {
  std::string bytes = BytesOf(value);
  return TBytes(bytes.begin(), bytes.end());
}

}  // namespace travo
