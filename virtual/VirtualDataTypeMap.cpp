/*
 * Translates between SQLite column declarations, numeric type codes and record-buffer kinds, and
 * registers which buffer kinds each code can be fetched into. A column's type name or storage
 * class is first turned into a code; kKinds then gives the code's kind, and the fetch rules added
 * by the constructor pair the code and a wanted field kind with the kind its value is read in. One
 * lazily built registry serves the whole process, and the mapping rules hand out that same object.
 * The catalogue rows are added separately, by an explicit registration call.
 */
#include "virtual/VirtualDataTypeMap.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "foundation/MemData.h"
#include "foundation/VirtualValues.h"
#include "platform/Exceptions.h"

namespace travo {

namespace {

// Code -> kind, for the codes 5000-5040 (vqUndeclared has no kind of its own).
constexpr std::array<uint16_t, 41> kKinds = {
    dkUnknown,                                                   // 5000
    dkVarChar, dkExtVarChar, dkWVarChar, dkExtWVarChar,          // 5001-5004
    dkVarChar, dkWVarChar,                                       // 5005 Char, 5006 WideChar
    dkTinyInt, dkByte, dkSmallInt, dkInteger, dkWord, dkLongWord,  // 5007-5012
    dkBigInt, dkUBigInt, dkReal, dkFloat, dkExtended, dkMoney,   // 5013-5018
    dkUnknown,                                                   // 5019 Numeric
    dkBCD, dkFMTBCD, dkDate, dkTime, dkDateTime, dkTimeStamp,    // 5020-5025
    dkTimeStampOffset, dkBoolean, dkBytes, dkVarBytes, dkExtVarBytes, dkBlob,  // 5026-5031
    dkText, dkWText, dkObject, dkArray, dkATable, dkGuid, dkCursor, dkXml,     // 5032-5039
    dkUnknown};                                                  // 5040

}  // namespace

// The base class constructor has already run, so these rules join a registry that holds the SQLite
// ones. In a braced pair the first kind is the field's and the second is the one the value is read
// in.
TVirtualConverterManager::TVirtualConverterManager() {
  TConverterManager& m = *this;
  // Text columns: up to 65,535 characters read as strings, longer ones as memos.
  AddFetchRules({vqString, vqWideString, vqChar, vqWideChar}, -1, 65535, -1, -1,
                {dkVarChar, {dkChar, dkVarChar}, dkWVarChar, {dkWChar, dkWVarChar}});
  // Starts exactly one past the previous range, so a length of 65535 uses the string rules and
  // 65536 the memo rules. The -1 upper bound leaves the range open.
  AddFetchRules({vqString, vqWideString, vqChar, vqWideChar}, 65536, -1, -1, -1,
                {{dkVarChar, dkText}, {dkChar, dkText}, {dkWVarChar, dkWText}, {dkWChar, dkWText}});

  // The integer families differ only in the kind their value is read in.
  const std::initializer_list<TFetchRule> tail = {{dkMoney, dkFloat}, dkVarChar, dkWVarChar, dkText,
                                                  dkWText, dkBlob};
  // Captures tail by reference; its backing array lives until the constructor ends, so the lambda
  // must not outlive it.
  auto integers = [&](std::initializer_list<uint16_t> types, TDataKind small, TDataKind mid,
                      TDataKind full) {
    // Signed and unsigned fields of one width share a source kind: for vqTinyInt, a dkWord field
    // is read as dkSmallInt and a dkLongWord field as dkInteger. The 64-bit fields use dkBigInt in
    // every family.
    AddFetchRules(types, {{dkTinyInt, small}, {dkByte, small}, {dkSmallInt, mid}, {dkWord, mid},
                  {dkInteger, full}, {dkLongWord, full}, {dkBigInt, dkBigInt},
                  {dkUBigInt, dkBigInt}});
    AddFetchRules(types, tail);
  };
  // The source kinds never get narrower than the column's own family, so small fields of a wider
  // column are still read at the column's width: a dkTinyInt field over vqInteger is read as
  // dkInteger.
  integers({vqTinyInt, vqByte}, dkTinyInt, dkSmallInt, dkInteger);
  integers({vqSmallInt, vqWord}, dkSmallInt, dkSmallInt, dkInteger);
  integers({vqInteger, vqLongWord}, dkInteger, dkInteger, dkInteger);
  integers({vqInt64, vqUInt64}, dkBigInt, dkBigInt, dkBigInt);

  // Leaves out money, unlike the integer tail, because the floating and currency families each
  // choose their own source for it.
  const std::initializer_list<TFetchRule> textTail = {dkVarChar, dkWVarChar, dkText, dkWText,
                                                      dkBlob};
  AddFetchRules({vqSingle}, {dkFloat, dkExtended, {dkMoney, dkFloat}});
  AddFetchRules({vqSingle}, textTail);
  AddFetchRules({vqFloat}, {{dkReal, dkFloat}, dkExtended, {dkMoney, dkFloat}});
  AddFetchRules({vqFloat}, textTail);
  AddFetchRules({vqExtended}, {{dkReal, dkExtended}, {dkFloat, dkExtended}, {dkMoney, dkExtended}});
  AddFetchRules({vqExtended}, textTail);
  // Money is read directly as dkMoney here, not through dkFloat or dkExtended as in the families
  // above.
  AddFetchRules({vqCurrency}, {dkReal, dkFloat, dkMoney});
  AddFetchRules({vqCurrency}, textTail);

  // Numeric: the SQLite NUMERIC rules, with the string kinds before the memo and blob kinds.
  const std::array<std::pair<int32_t, int32_t>, 3> precisions = {
      std::pair{1, 4}, std::pair{5, 9}, std::pair{10, -1}};
  // The lower bound also selects the kinds below, so changing one in precisions means changing the
  // tests for 1, 5 and 10 too. Four digits reach 9999 and fit 16 bits, nine reach 999,999,999 and
  // fit 32 bits, while ten can exceed 2,147,483,647 and need dkBigInt.
  for (auto [lengthMin, lengthMax] : precisions) {
    TDataKind small = lengthMin == 1 ? dkSmallInt : lengthMin == 5 ? dkInteger : dkBigInt;
    TDataKind full = lengthMin == 10 ? dkBigInt : dkInteger;
    const std::array<TFetchRule, 7> rules = {TFetchRule{dkTinyInt, small}, {dkSmallInt, small},
                                             {dkWord, small},         {dkInteger, full},
                                             {dkLongWord, full},      {dkBigInt, dkBigInt},
                                             {dkUBigInt, dkBigInt}};
    // Scale is pinned to 0, so these integer rules cover whole numbers only. With precision 7 and
    // scale 0, a dkTinyInt field is read as dkInteger.
    for (const TFetchRule& rule : rules)
      m.AddFetchConverter(vqNumeric, lengthMin, lengthMax, 0, 0, rule.Field, rule.Source, nullptr,
                          nullptr);
  }
  // Scale 1 and up, at any precision: each kind is its own source, so NUMERIC(10,2) goes into a
  // dkBCD field as dkBCD.
  for (TDataKind kind : {dkFloat, dkMoney, dkBCD, dkFMTBCD})
    m.AddFetchConverter(vqNumeric, -1, -1, 1, -1, kind, kind, nullptr, nullptr);
  // Registered once, outside the precision loop, since no length or scale limits it.
  AddFetchRules({vqNumeric}, textTail);

  const std::initializer_list<TFetchRule> dateTail = {dkVarChar, dkWVarChar, dkText, dkWText,
                                                      dkBlob};
  AddFetchRules({vqDate, vqTime}, {dkDateTime});
  AddFetchRules({vqDate, vqTime}, dateTail);
  AddFetchRules({vqDateTime}, {{dkTime, dkDateTime}, {dkDate, dkDateTime}});
  AddFetchRules({vqDateTime}, dateTail);
  // Date, time and date-time fields are all taken from the full dkTimeStamp value.
  AddFetchRules({vqTimestamp}, {{dkTime, dkTimeStamp}, {dkDate, dkTimeStamp},
                {dkDateTime, dkTimeStamp}});
  AddFetchRules({vqTimestamp}, dateTail);

  // A wide memo reaches the 8-bit and wide string kinds through the 8-bit memo read.
  AddFetchRules({vqMemo, vqWideMemo}, {dkText, dkWText, {dkVarChar, dkText}, {dkWVarChar, dkText}});

  // Undeclared columns follow the rules of an undeclared SQLite column.
  AddFetchRules({vqUndeclared}, {dkUnknown, {dkBoolean, dkWord}, dkText, dkWText, dkBlob,
                {dkVarChar, dkText}, {dkWVarChar, dkWText}, {dkTinyInt, dkInteger},
                {dkSmallInt, dkInteger}, {dkWord, dkInteger}, dkInteger, {dkLongWord, dkInteger},
                dkBigInt, {dkUBigInt, dkBigInt}, dkBCD, dkFMTBCD, dkFloat, dkMoney, dkDate, dkTime,
                dkDateTime, dkBytes, dkVarBytes, dkExtended});
}

std::string DeclaredTypeName(std::string typeName) {
  // Only the bare upper-case names match, so a name that already carries the suffix passes through
  // unchanged and a second call is harmless. GetDBTypeByName must keep entries for both suffixed
  // forms, or these columns would come back as vqUnknown.
  if (typeName == "NUMERIC" || typeName == "MONEY") typeName += " REAL";
  return typeName;
}

uint16_t TVirtualConverterManager::GetProviderCode() const { return vqUnknown; }

uint16_t TVirtualConverterManager::GetDBTypeByName(std::string_view n, bool) const {
  // Tested in this order; every test is a whole-name match.
  static constexpr std::pair<std::string_view, uint16_t> kNames[] = {
      {"BOOLEAN", vqBoolean},     {"TINYINT", vqTinyInt},
      {"BYTE", vqByte},           {"SMALLINT", vqSmallInt},
      {"INTEGER", vqInteger},     {"WORD", vqWord},
      {"LONGWORD", vqLongWord},   {"BIGINT", vqInt64},
      {"UBIGINT", vqUInt64},      {"EXTVARCHAR", vqExtString},
      {"CHAR", vqChar},           {"WCHAR", vqWideChar},
      {"VARCHAR", vqString},      {"WVARCHAR", vqWideString},
      {"EXTWVARCHAR", vqExtWideString}, {"TEXT", vqMemo},
      {"WTEXT", vqWideMemo},      {"REAL", vqSingle},
      {"FLOAT", vqFloat},         {"DOUBLE", vqFloat},
      {"EXTENDED", vqExtended},   {"MONEY", vqCurrency},
      {"CURRENCY", vqCurrency},   {"DATE", vqDate},
      {"TIME", vqTime},           {"DATETIME", vqDateTime},
      {"TIMESTAMP", vqTimestamp}, {"TIMESTAMPOFFSET", vqTimestampOffset},
      {"BCD", vqBCD},             {"NUMERIC", vqNumeric},
      {"NUMERIC REAL", vqNumeric}, {"MONEY REAL", vqCurrency},
      {"FMTBCD", vqFmtBCD},       {"BLOB", vqBLOB},
      {"BYTES", vqBytes},         {"VARBYTES", vqVarBytes},
      {"EXTVARBYTES", vqExtVarBytes}, {"ARRAY", vqArray},
      {"OBJECT", vqObject},       {"GUID", vqGUID},
      {"CURSOR", vqCursor},       {"XML", vqXML},
      {"ATABLE", vqTable}};
  // No name occurs twice in the table, so the order doesn't affect the result. Synonyms share a
  // code, as FLOAT and DOUBLE do, and a name with a length such as VARCHAR(20) matches nothing.
  for (const auto& [name, code] : kNames)
    if (n == name) return code;
  return vqUnknown;
}

uint16_t TVirtualConverterManager::GetDBTypeByStorageClass(int storageClass, bool) const {
  switch (storageClass) {
    case 1: return vqInt64;     // SQLITE_INTEGER
    case 2: return vqFloat;     // SQLITE_FLOAT
    case 3: return vqString;    // SQLITE_TEXT
    case 4: return vqBLOB;      // SQLITE_BLOB
    case 5: return vqUndeclared;  // SQLITE_NULL
    default:
      TRAVO_ASSERT_MSG(false, "Unknown SQLite storage class");
      return vqUnknown;
  }
}

uint16_t TVirtualConverterManager::GetDataKind(uint16_t code) {
  // Guards the table index: codes 5000 to 5040 map to indexes 0 to 40, which is the whole of
  // kKinds. A code added past the end needs a new row as well as a new upper bound.
  if (code < vqUnknown || code > vqUndeclared) return dkUnknown;
  return kKinds[code - vqUnknown];
}

uint16_t TVirtualConverterManager::GetTypeCodeOfDataKind(uint16_t kind) {
  // dkChar and dkWChar have no row in kKinds, so only this switch can resolve them. It also fixes
  // the answer for dkVarChar and dkWVarChar, which two rows each share; code 5005 therefore
  // becomes dkVarChar and comes back as vqString, not vqChar.
  switch (kind) {
    case dkVarChar: return vqString;
    case dkWVarChar: return vqWideString;
    case dkChar: return vqChar;
    case dkWChar: return vqWideChar;
    case dkBCD: return vqBCD;
    case dkFMTBCD: return vqFmtBCD;
    default: break;
  }
  // Skips the first and last rows, which hold no kind. The dkUnknown test keeps the Numeric row,
  // 5019, from matching an unknown kind. For dkTinyInt the match is at index 7, giving 5007.
  for (size_t i = 1; i + 1 < kKinds.size(); ++i)
    if (kKinds[i] == kind && kind != dkUnknown) return static_cast<uint16_t>(vqUnknown + i);
  return vqUnknown;
}

TVirtualConverterManager& VirtualConverterManager() {
  // Being a function-local static, it is constructed once even when several threads make the first
  // call together.
  static TVirtualConverterManager manager;
  return manager;
}

TConverterManager* TVirtualMapRules::GetConverterManager() const {
  // The pointer refers to the shared static object, so callers must not delete it.
  return &VirtualConverterManager();
}

// Building the converter registry does not do this, so the catalogue names need this call of their
// own.
void RegisterVirtualDataTypes() { DBTypeInfos().AddRows(VirtualDBTypeInfoRows()); }

}  // namespace travo
