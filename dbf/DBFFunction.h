// The DBF function library: the one process-wide table of function signatures that key
// expressions and SQL statements call by name, their evaluation on Variant arguments, and the
// value conversion the expression calculator's operators use.
//
// Text functions work on UTF-8 text and count characters (code points), never bytes, so no
// result ever splits a character. For the single-byte code pages of the table files this is the
// same as counting bytes. Case mapping and letter tests take each character's simple (one to
// one) Unicode mapping, as the code-page mapping of xBase programs does for their letters.
// CHR(n) and ASC(s) use code page 1252 for the codes 128-255, so CHR always gives valid UTF-8
// and ASC(CHR(n)) = n; ASC of a character outside that code page gives its code point.
// Integers are never cut to 32 bits; double-to-integer conversions are range-checked, text
// results are bounded by DBFMaxTextLength, and MOD by zero raises EZeroDivide.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Variant.h"

namespace travo {

// The type an argument of a signature accepts (only the last argument's type is tested).
enum TDBFArgumentType : uint8_t { atString, atOrdinal, atNumeric, atBoolean, atDate, atAny };

// The function ids; also the lexem codes of the function names in DBF expressions.
enum TDBFFunctionId : int32_t {
  fnNOT = 130,
  fnABS = 1000,
  fnALLTRIM = 1001,
  fnCHR = 1002,
  fnINT = 1003,
  fnFLOOR = 1004,
  fnLEFT = 1005,
  fnLOWER = 1006,
  fnLTRIM = 1007,
  fnRIGHT = 1008,
  fnROUND = 1009,
  fnSTR = 1010,
  fnSUBSTR = 1011,
  fnTRIM = 1012,
  fnUPPER = 1013,
  fnVAL = 1014,
  fnAT = 1015,
  fnLEN = 1016,
  fnIIF = 1017,
  fnMIN = 1018,
  fnMAX = 1019,
  fnMOD = 1020,
  fnRECNO = 1021,
  fnREPLICATE = 1022,
  fnSPACE = 1023,
  fnCEIL = 1024,
  fnSQRT = 1025,
  fnLOG = 1026,
  fnLOG10 = 1027,
  fnASC = 1028,
  fnPROPER = 1029,
  fnISUPPER = 1030,
  fnISLOWER = 1031,
  fnISDIGIT = 1032,
  fnISALPHA = 1033,
  fnPADL = 1034,
  fnPADR = 1035,
  fnPADC = 1036,
  fnDTOC = 1037,
  fnCTOD = 1038,
  fnDTOS = 1039,
  fnTTOC = 1040,
  fnTTOD = 1041,
  fnEMPTY = 1042,
  fnSTRTRAN = 1043,
  fnCHRTRAN = 1044,
  fnDELETED = 1045,
  fnSTRIPF = 1046,
  fnTRANSFORM = 1047,
  fnFSIZE = 1048,
  fnYEAR = 1049,
  fnMONTH = 1050,
  fnDAY = 1051,
  fnPOS = 1052
};

// Messages of the function library.
inline constexpr const char* SDBFInvalidFunctionArgs = "Invalid arguments for function %s";
// A text result longer than this many bytes is refused (SQLite's default maximum length of a
// text value): REPLICATE, SPACE and the padding functions would otherwise exhaust memory.
inline constexpr const char* SDBFResultTooLong = "Result of function %s is too long";
inline constexpr const char* SDBFFSizeNoColumn =
    "FSIZE: the table \"%s\" has no column \"%s\" (FSIZE takes the column's name as text: "
    "FSIZE('name', 'table'))";
// A number that does not fit the integer an argument or result needs (NaN, infinities, values
// beyond the 32- or 64-bit range).
inline constexpr const char* SDBFNumberOutOfRange = "Numeric value out of range in function %s";
inline constexpr int64_t DBFMaxTextLength = 1000000000;

// Which Null or Empty arguments skip a call; a skipped call leaves the result as the caller
// supplied it.
enum TDBFNullHandling : uint8_t { nhFirstArgument, nhAnyArgument, nhNever };

class TDBFFunctionInfo;
class TDBFFunctionConnection;

// The body of one DBF function: runs on arguments that passed the null handling and the argument
// check of its signature; info names the function in messages.
using TDBFFunctionBody = void (*)(TDBFFunctionConnection* connection,
                                  const TDBFFunctionInfo& info, std::span<const Variant> args,
                                  Variant& result);

// One signature.
class TDBFFunctionInfo {
 public:
  TDBFFunctionInfo(std::string name, int32_t id, int32_t argCount,
                   std::vector<TDBFArgumentType> argTypes, uint8_t nullHandling,
                   TDBFFunctionBody body = nullptr);

  std::string Name;  // upper case
  int32_t Id = 0;    // TDBFFunctionId
  int32_t ArgCount = 0;
  std::vector<TDBFArgumentType> ArgTypes;
  uint8_t NullHandling = nhFirstArgument;  // a TDBFNullHandling
  // The function that Evaluate runs; nullptr for an id the library has no function for.
  TDBFFunctionBody Body = nullptr;
};

// What FSIZE(column, table) asks of the SQL connection it runs on. The DBF SQL provider
// implements it over its metadata ("columns" of the table restricted by TABLE_NAME= and
// COLUMN_NAME=): on success typeName is the first row's declared type name (sixth column) and
// dataLength its data length (seventh column, Null when it has none). False when the table has
// no such column.
class TDBFFunctionConnection {
 public:
  virtual ~TDBFFunctionConnection() = default;
  virtual bool GetColumnInfo(std::string_view tableName, std::string_view columnName,
                             Variant& typeName, Variant& dataLength) = 0;
};

// The size FSIZE gives for a declared SQLite type name without a data length: 8 for the real,
// numeric and date kinds, 4 for the integer and blob kinds, 1 for Boolean and bit, 0 otherwise.
int32_t DBFTypeNameSize(std::string_view typeName);

class TDBFFunctions {
 public:
  TDBFFunctions() = default;
  TDBFFunctions(const TDBFFunctions&) = delete;
  TDBFFunctions& operator=(const TDBFFunctions&) = delete;

  // Appends a signature; argTypes is a Variant array of TDBFArgumentType values (Empty for
  // none), whose length must equal argCount (assertion failure otherwise). The body is the
  // library's function with that id (none for an id it does not know).
  void Add(std::string_view name, int32_t id, int32_t argCount, const Variant& argTypes,
           uint8_t nullHandling);
  // The same with the types as a list.
  void Add(std::string_view name, int32_t id, std::initializer_list<TDBFArgumentType> argTypes,
           uint8_t nullHandling);
  // The same with the body given.
  void Add(std::string_view name, int32_t id, std::span<const TDBFArgumentType> argTypes,
           uint8_t nullHandling, TDBFFunctionBody body);

  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
  // Raises the list index error outside 0..Count-1.
  const TDBFFunctionInfo& Items(int32_t index) const;

  // The first signature in registration order with the name (ASCII letter case ignored), the
  // argument count and matching arguments; nullptr when none.
  const TDBFFunctionInfo* Find(std::string_view name, std::span<const Variant> args) const;
  // True when the last argument fits its declared type (Null and Empty fit any type); true for
  // no arguments; false when the counts differ.
  static bool ArgsMatch(const TDBFFunctionInfo& info, std::span<const Variant> args);

  // Applies the null handling, checks the arguments ("Invalid arguments for function %s") and
  // runs the signature's body. connection is the SQL connection (nullptr from the calculator); only
  // FSIZE with two arguments uses it. A skipped call, and the functions that give no value,
  // leave result untouched.
  void Evaluate(TDBFFunctionConnection* connection, const TDBFFunctionInfo& info,
                std::span<const Variant> args, Variant& result) const;

 private:
  std::vector<std::unique_ptr<TDBFFunctionInfo>> FItems;
};

// The process-wide table with every signature, built on first use and read-only afterwards.
const TDBFFunctions& DBFFunctions();

// Converts value to target (varInteger, varDouble, varDate or varString); false when it does not
// convert (converted is then unspecified). Integers convert to varInteger only when they fit 32
// bits, text only when it reads exactly as one; integers become text with their full 64-bit
// value; dates become text yyyymmdd.
bool ConvertVariant(const Variant& value, TVarType target, Variant& converted);

}  // namespace travo
