/*
 * Runs the DBF expression functions through the path a caller takes: a signature is looked up by
 * name and arguments, evaluated into a result Variant, and the outcome compared by type as well as
 * value. Most tests are tables of rows handed to ExpectCases, which goes through Call to Find and
 * Evaluate; expected errors take the same path through ErrorOf. Call seeds the result with a
 * marker, so a skipped evaluation can be told from a written Null. The other tests pin the layout
 * of the function table, column sizes asked of a fake connection, and the strict rules of
 * ConvertVariant. The locale test changes the shared default format settings and puts them back
 * when it ends.
 */
#include "dbf/DBFFunction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"

namespace travo {
namespace {

const Variant kNull = Variant::Null();
// The result Variant a caller supplies; a skipped call leaves it as it is.
const Variant kUntouched = Variant("<untouched>");

// A date without a time part, held as its day serial: D(2024, 1, 31) is 45322.0.
Variant D(int y, int m, int d) { return Variant::FromDate(EncodeDate(y, m, d)); }

// Finds the signature and evaluates it; fails the test when no signature matches.
Variant Call(const char* name, std::vector<Variant> args, TDBFFunctionConnection* conn = nullptr) {
  // The arguments take part in the lookup, so one name can land on different signatures from row
  // to row.
  const TDBFFunctionInfo* info = DBFFunctions().Find(name, args);
  if (info == nullptr) {
    // ADD_FAILURE records the failure but does not leave the function, so the return after it
    // keeps the null pointer from being dereferenced. The ASSERT macros would not compile here,
    // because they need a function that returns void.
    ADD_FAILURE() << "no signature for " << name << " with " << args.size() << " arguments";
    return Variant();
  }
  // Seeding must come before Evaluate. It separates a call that wrote nothing from one that wrote
  // Null, as IIF(1, Null, "b") does.
  Variant result = kUntouched;
  DBFFunctions().Evaluate(conn, *info, args, result);
  return result;
}

// The error message a call raises ("" when it raises none).
template <class E = Exception>
std::string ErrorOf(const char* name, std::vector<Variant> args) {
  try {
    // The result is dropped, as only the exception counts. One that is not an E passes through the
    // handler and fails the test in the framework, so naming E also checks the exception's class.
    Call(name, std::move(args));
  } catch (const E& e) {
    // An exception with an empty message would otherwise look like no exception at all.
    return e.Message.empty() ? "<raised>" : e.Message;
  }
  return "";
}

// One row of a table test. The C++ type of a literal decides the type of its Variant, so widths
// have to be written out where they matter: int32_t{3} and int64_t{3} are different expectations,
// and CEIL(2.1) meets only the first.
struct Case {
  const char* name;
  std::vector<Variant> args;
  Variant expected;  // type and value both compared
};

// Evaluates each row without a connection. Values are compared only when the types agree, so a row
// of the wrong type reports one failure instead of two.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Variant r = Call(c.name, c.args);
    // All rows fail at the same source line, so the message has to identify the row. Functions
    // without arguments, such as RECNO, have no first argument to print and show an empty text.
    std::string where = std::string(c.name) + " case with " + std::to_string(c.args.size()) +
                        " args, first " + VarToStrDef(c.args.empty() ? Variant() : c.args[0], "");
    EXPECT_EQ(r.VType(), c.expected.VType()) << where << " gave " << r;
    if (r.VType() == c.expected.VType()) {
      // Doubles and dates are compared within a few units in the last place, which leaves room for
      // results such as ROUND(2.345, 2). NaN is unequal to itself in this comparison, so tests
      // that expect NaN use std::isnan outside the tables.
      if (r.VType() == varDouble || r.VType() == varDate)
        EXPECT_DOUBLE_EQ(r.RawDouble(), c.expected.RawDouble()) << where;
      else
        EXPECT_TRUE(VarSameValue(r, c.expected)) << where << " gave " << r << " expected "
                                                 << c.expected;
    }
  }
}

// Lookup ----------------------------------------------------------------------------------------

TEST(DBFFunctionTable, FindPicksSignatureByNameCountAndLastArgument) {
  // Names match in any letter case ("left", "Round"), while the number of arguments must match
  // exactly. ROUND with one argument and ROUND with two share an id but are separate signatures,
  // so the argument count is checked beside the id.
  const TDBFFunctions& f = DBFFunctions();
  struct {
    const char* name;
    std::vector<Variant> args;
    int32_t id;  // 0: no signature
    int32_t argCount;
  } cases[] = {
      {"left", {"abc", 2}, fnLEFT, 2},
      {"LEFT", {"abc"}, 0, 0},                      // no one-argument LEFT
      {"LEFT", {5, 2}, fnLEFT, 2},                  // only the last argument is checked
      {"SUBSTR", {"abc", "x"}, 0, 0},               // text does not fit atOrdinal
      {"SUBSTR", {"abc", 2, 1}, fnSUBSTR, 3},
      {"SUBSTR", {"abc", kNull}, fnSUBSTR, 2},      // Null fits any type
      {"Round", {2.5}, fnROUND, 1},
      {"ROUND", {2.5, 1.0}, 0, 0},                  // a double is not ordinal
      {"ROUND", {2.5, true}, fnROUND, 2},           // a Boolean is
      {"DTOS", {"20240131"}, fnDTOS, 1},
      {"DTOS", {D(2024, 1, 31)}, fnDTOS, 1},
      {"DTOS", {VarArrayFromBytes(std::vector<uint8_t>{1, 2})}, 0, 0},
      {"EMPTY", {VarArrayFromBytes(std::vector<uint8_t>{1})}, 0, 0},  // atAny: no bytes
      {"RECNO", {}, fnRECNO, 0},
      {"POS", {"a", "b"}, fnPOS, 2},
      {"NOT", {"true"}, fnNOT, 1},
      {"FSIZE", {"NAME", "T"}, fnFSIZE, 2},
      {"NOSUCH", {1}, 0, 0},
      {"", {}, 0, 0},
  };
  for (const auto& c : cases) {
    const TDBFFunctionInfo* info = f.Find(c.name, c.args);
    if (c.id == 0) {
      EXPECT_EQ(info, nullptr) << c.name;
    } else {
      // ASSERT ends the test here because the next lines dereference info.
      ASSERT_NE(info, nullptr) << c.name;
      EXPECT_EQ(info->Id, c.id) << c.name;
      EXPECT_EQ(info->ArgCount, c.argCount) << c.name;
    }
  }
}

// Pins positions as well as contents: the first 73 entries run from VAL at 0 to the three-argument
// POS at 72. The count is checked as a minimum, so new signatures may be appended, but one
// inserted earlier would shift POS and fail.
TEST(DBFFunctionTable, EverySignatureIsRegisteredInOrder) {
  const TDBFFunctions& f = DBFFunctions();
  ASSERT_GE(f.Count(), 73);
  EXPECT_EQ(f.Items(0).Name, "VAL");
  EXPECT_EQ(f.Items(72).Name, "POS");
  EXPECT_EQ(f.Items(72).ArgCount, 3);
  // Walks whatever the table holds, so a signature appended later is covered without a new test.
  for (int32_t k = 0; k < f.Count(); ++k) {
    const TDBFFunctionInfo& info = f.Items(k);
    EXPECT_EQ(static_cast<size_t>(info.ArgCount), info.ArgTypes.size()) << info.Name;
    EXPECT_LE(info.NullHandling, 2) << info.Name;
    EXPECT_NE(info.Body, nullptr) << info.Name;
  }
  // Count() is one past the last index, so both ends of the valid range are tried.
  EXPECT_THROW(f.Items(f.Count()), EListError);
  EXPECT_THROW(f.Items(-1), EListError);
}

TEST(DBFFunctionTable, AddChecksTheArgumentCount) {
  // A table of its own, so these additions do not reach the shared one that DBFFunctions()
  // returns.
  TDBFFunctions f;
  f.Add("twice", 9999, 2, VarArrayOf({Variant(int32_t{atString}), Variant(int32_t{atOrdinal})}),
        1);
  ASSERT_EQ(f.Count(), 1);
  // Add stores the name in upper case, whatever case it was given in.
  EXPECT_EQ(f.Items(0).Name, "TWICE");
  EXPECT_EQ(f.Items(0).ArgTypes[1], atOrdinal);
  // An id the library has no function for evaluates to an assertion failure; a known id runs
  // the library's function.
  Variant r = kUntouched;
  std::vector<Variant> args{"abc", 2};
  EXPECT_THROW(f.Evaluate(nullptr, f.Items(0), args, r), EAssertionFailed);
  // Here the types come as a plain list instead of a Variant array. The id decides which code runs
  // and the name plays no part: "first" with the id of LEFT turns ("abc", 2) into "ab".
  f.Add("first", fnLEFT, {atString, atOrdinal}, 1);
  f.Evaluate(nullptr, f.Items(1), args, r);
  EXPECT_EQ(r.AsString(), "ab");
  // Three arguments are declared but only one type is given.
  EXPECT_THROW(f.Add("bad", 9998, 3, VarArrayOf({Variant(int32_t{atString})}), 1),
               EAssertionFailed);
  // An empty Variant is no array, so the one declared argument has no type.
  EXPECT_THROW(f.Add("bad", 9998, 1, Variant(), 1), EAssertionFailed);
}

TEST(DBFFunctionTable, EvaluateChecksLastArgumentAndNullHandling) {
  const TDBFFunctions& f = DBFFunctions();
  // The signature is found with a valid count and then evaluated with "x" in its place. Evaluate
  // has to repeat the type check itself, since a signature kept from one lookup can be used with
  // other arguments.
  const TDBFFunctionInfo* left = f.Find("LEFT", std::vector<Variant>{"abc", 1});
  ASSERT_NE(left, nullptr);
  Variant r;
  std::vector<Variant> bad{"abc", "x"};
  try {
    f.Evaluate(nullptr, *left, bad, r);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Invalid arguments for function LEFT");
  }
  // Null handling 0 (STR): skipped on a Null first argument; 1: on any; 2 (DTOC): evaluated.
  EXPECT_TRUE(VarSameValue(Call("STR", {kNull}), kUntouched));
  EXPECT_TRUE(VarSameValue(Call("STR", {1, kNull}), kUntouched));
  EXPECT_TRUE(VarSameValue(Call("LEFT", {Variant(), 1}), kUntouched));
  // The blank form has ten characters, as many as 2024-01-31, so a Null date does not change the
  // width of the text.
  EXPECT_EQ(Call("DTOC", {kNull}).AsString(), "    -  -  ");
}

// Numeric functions -----------------------------------------------------------------------------

TEST(DBFFunctionNumeric, OrdinaryValuesAndRounding) {
  // ROUND works on decimal digits: 1.005 is stored slightly below that value, yet gives 1.01 at
  // two places. Negative places round left of the point, so 1250.0 at -2 gives 1300.0. With one
  // argument the result is a 64-bit integer, with two a double. FLOOR and CEIL give 32 bits and
  // widen to 64 when the value needs it. MOD keeps the sign of its first argument, so -7 by 3 is
  // -1 and 7 by -3 is 1. The smallest 64-bit integer by -1 must give 0, a case that C++ leaves
  // undefined for its own % operator.
  ExpectCases({
      {"ABS", {-2.5}, 2.5},
      {"ABS", {int32_t{-3}}, int64_t{3}},  // integers stay exact
      {"ABS", {int64_t{-9223372036854775807}}, int64_t{9223372036854775807}},
      {"INT", {-2.7}, int64_t{-2}},
      {"INT", {2.7}, int64_t{2}},
      {"FLOOR", {-2.5}, int32_t{-3}},
      {"FLOOR", {5e9 + 0.5}, int64_t{5000000000}},  // beyond 32 bits: not cut
      {"CEIL", {2.1}, int32_t{3}},
      {"CEIL", {-2.1}, int32_t{-2}},
      {"ROUND", {2.5}, int64_t{3}},  // on the decimal value, halves away from zero
      {"ROUND", {3.5}, int64_t{4}},
      {"ROUND", {-2.5}, int64_t{-3}},
      {"ROUND", {int32_t{7}}, int64_t{7}},
      {"ROUND", {2.345, 2}, 2.35},
      {"ROUND", {2.45, 1}, 2.5},
      {"ROUND", {1.005, 2}, 1.01},
      {"ROUND", {1250.0, -2}, 1300.0},
      {"ROUND", {1.0e-30, 400}, 1.0e-30},  // finer than a double: unchanged
      {"ROUND", {123.0, -400}, 0.0},       // coarser than a double: zero
      {"ROUND", {2.5, kNull}, kUntouched},
      {"SQRT", {16}, 4.0},
      {"LOG", {1.0}, 0.0},
      {"LOG10", {1000.0}, 3.0},
      {"MIN", {2, 1.5}, 1.5},
      {"MAX", {2, 1.5}, 2.0},
      {"MAX", {int64_t{9007199254740993}, int64_t{9007199254740992}},
       int64_t{9007199254740993}},  // integers compared exactly
      {"MIN", {"b", "a"}, "a"},
      {"MAX", {"b", "a"}, "b"},
      {"MAX", {D(2024, 2, 29), D(1999, 12, 31)}, D(2024, 2, 29)},
      {"MIN", {D(2024, 2, 29), "1999-12-31"}, D(1999, 12, 31)},
      {"MAX", {"a", kNull}, kUntouched},
      {"MOD", {7, 3}, int64_t{1}},
      {"MOD", {-7, 3}, int64_t{-1}},
      {"MOD", {7, -3}, int64_t{1}},
      {"MOD", {int64_t{10000000000}, int64_t{3}}, int64_t{1}},
      {"MOD", {std::numeric_limits<int64_t>::min(), int64_t{-1}}, int64_t{0}},
      {"MOD", {kNull, 3}, kUntouched},
  });
  // Values outside the domain of SQRT and LOG give NaN or infinity as results and raise nothing.
  EXPECT_TRUE(std::isnan(Call("SQRT", {-1.0}).AsDouble()));
  EXPECT_TRUE(std::isinf(Call("LOG", {0.0}).AsDouble()));
  // An unordered comparison gives the second argument.
  EXPECT_DOUBLE_EQ(Call("MIN", {std::nan(""), 4.0}).AsDouble(), 4.0);
  // The same rule with the operands swapped: the second argument is now the NaN, so the NaN comes
  // back.
  EXPECT_TRUE(std::isnan(Call("MAX", {4.0, std::nan("")}).AsDouble()));
}

TEST(DBFFunctionNumeric, ErrorsInsteadOfUndefinedConversions) {
  EXPECT_EQ(ErrorOf<EZeroDivide>("MOD", {5, 0}), "Division by zero");
  // MOD's first argument is not type-checked: a double beyond 64 bits is the platform's error.
  EXPECT_EQ(ErrorOf<EVariantError>("MOD", {1e300, 3}), "Variant overflow");
  EXPECT_EQ(ErrorOf<EVariantError>("MOD", {std::nan(""), 3}), "Variant overflow");
  // These four produce integers, and NaN, 1e300 and infinity have no integer to convert to. The
  // message names the function, so one loop can check them all.
  for (const char* fn : {"INT", "FLOOR", "CEIL", "ROUND"}) {
    EXPECT_EQ(ErrorOf<EConvertError>(fn, {std::nan("")}),
              std::string("Numeric value out of range in function ") + fn);
    EXPECT_EQ(ErrorOf<EConvertError>(fn, {1e300}),
              std::string("Numeric value out of range in function ") + fn);
    EXPECT_EQ(ErrorOf<EConvertError>(fn, {-std::numeric_limits<double>::infinity()}),
              std::string("Numeric value out of range in function ") + fn);
  }
  // Text where a number is needed: no signature when it is the last argument; the platform's
  // conversion error when it is an earlier one (only the last is type-checked).
  EXPECT_EQ(DBFFunctions().Find("ABS", std::vector<Variant>{"abc"}), nullptr);
  // MIN and MAX take two values of one kind.
  EXPECT_EQ(DBFFunctions().Find("MIN", std::vector<Variant>{"abc", 1.0}), nullptr);
  // Checking the last argument alone would let (1.0, "abc") match the text form, so for MIN and
  // MAX the first one counts too. A date beside a date text is still accepted, as the MIN row with
  // "1999-12-31" shows.
  EXPECT_EQ(DBFFunctions().Find("MAX", std::vector<Variant>{1.0, "abc"}), nullptr);
}

// The text picks the result type: "12" fits 32 bits, "5000000000" needs 64, and
// "9223372036854775808", one past the largest 64-bit integer, becomes a double. Blanks around the
// number are allowed. Text that is no number, the empty text and Null leave the result unwritten
// instead of giving 0. A number passed in keeps its type.
TEST(DBFFunctionNumeric, ValReadsIntegersThenFloats) {
  ExpectCases({
      {"VAL", {"12"}, int32_t{12}},
      {"VAL", {" -12 "}, int32_t{-12}},
      {"VAL", {"1.5"}, 1.5},
      {"VAL", {"5000000000"}, int64_t{5000000000}},
      {"VAL", {"1e3"}, 1000.0},
      {"VAL", {"abc"}, kUntouched},
      {"VAL", {"+-5"}, kUntouched},
      {"VAL", {"-9223372036854775808"}, std::numeric_limits<int64_t>::min()},
      {"VAL", {"9223372036854775808"}, 9223372036854775808.0},
      {"VAL", {""}, kUntouched},
      {"VAL", {int32_t{7}}, int32_t{7}},
      {"VAL", {kNull}, kUntouched},
  });
}

TEST(DBFFunctionNumeric, StrWidthDecimalsAndPadding) {
  // Only the first character of the pad is used, and the width counts characters, not bytes: "éx"
  // at width 4 puts three é before the 5. An empty pad falls back to a space.
  ExpectCases({
      {"STR", {42}, "        42"},
      {"STR", {int64_t{5000000000}}, "5000000000"},  // 64-bit value in full
      {"STR", {int64_t{50000000000}}, "**********"},
      // An integer (an N field without decimals reads as one) gets the asked decimals too, as
      // in STR(QTY, 10, 2) keys.
      {"STR", {5, 6, 2}, "  5.00"},
      {"STR", {int64_t{123456}, 8, 2}, "123456.0"},
      {"STR", {int32_t{-5}, 5, 3}, "-5.00"},
      {"STR", {int64_t{123456789}, 8, 2}, "********"},
      {"STR", {2.5}, "         3"},  // halves away from zero, as in xBase keys
      {"STR", {-2.5}, "        -3"},
      {"STR", {3.5}, "         4"},
      {"STR", {2.345, 10, 2}, "      2.35"},  // the decimal digits 2.345, not 2.3449999..
      {"STR", {1.005, 8, 2}, "    1.01"},
      {"STR", {-0.005, 6, 2}, " -0.01"},
      {"STR", {-0.004, 6, 2}, "  0.00"},    // no "-0.00"
      {"STR", {0.125, 6, 2}, "  0.13"},
      {"STR", {9.995, 6, 2}, " 10.00"},
      {"STR", {1e-7, 6, 2}, "  0.00"},
      {"STR", {0.1, 20, 18}, "0.100000000000000000"},  // 15 digits, then zeros
      {"STR", {-0.4}, "         0"},
      {"STR", {2.0, 10, 3}, "     2.000"},
      {"STR", {3.14159, 10, 2}, "      3.14"},   // rounded to the asked decimals
      {"STR", {1234567.0, 10, 2}, "1234567.00"}, // fits exactly
      {"STR", {12.0, 10, 1}, "      12.0"},
      {"STR", {12345678.9, 10, 2}, "12345678.9"},   // fewer decimals to fit
      {"STR", {12345678.0, 10, 2}, "12345678.0"},
      {"STR", {99.999, 5, 2}, "100.0"},
      {"STR", {123456789012.0, 10, 2}, "**********"},
      {"STR", {123456789012.5, 10, 2}, "**********"},
      {"STR", {-1.5, 5, 1}, " -1.5"},
      {"STR", {5, 4, 0, "0"}, "0005"},
      {"STR", {5, 4, 0, ""}, "   5"},
      {"STR", {5, 4, 0, "éx"}, "ééé5"},
      {"STR", {5, 0}, "         5"},   // width outside 1..20: 10
      {"STR", {5, 21}, "         5"},
      {"STR", {1.5, 6, -3}, "     2"},  // negative decimals count as 0
      {"STR", {1e300, 20, 2}, "********************"},
      {"STR", {std::nan(""), 5, 1}, "*****"},
      {"STR", {1234567890123456.0, 20, 2}, " 1234567890123456.00"},
  });
}

// Numbers follow the default format settings' decimal separator.
TEST(DBFFunctionNumeric, LocaleDecimalSeparator) {
  // Puts the separator back in its destructor, so this also happens when the ASSERT below returns
  // early, and later tests do not inherit the comma. The old value is read when the object is
  // created, so it must be declared before the separator is changed.
  struct Restore {
    char saved = DefaultFormatSettings().DecimalSeparator;
    ~Restore() { DefaultFormatSettings().DecimalSeparator = saved; }
  } restore;
  DefaultFormatSettings().DecimalSeparator = ',';
  ExpectCases({
      {"STR", {3.14159, 10, 2}, "      3,14"},
      {"STR", {12345678.9, 10, 2}, "12345678,9"},
      {"VAL", {"1,5"}, 1.5},
  });
  // ConvertVariant goes by the same setting in both directions, writing 1,5 and reading 2,25.
  Variant out;
  ASSERT_TRUE(ConvertVariant(1.5, varString, out));
  EXPECT_EQ(out.AsString(), "1,5");
  EXPECT_TRUE(ConvertVariant("2,25", varDouble, out));
  EXPECT_DOUBLE_EQ(out.AsDouble(), 2.25);
}

// String functions ------------------------------------------------------------------------------

TEST(DBFFunctionString, AsciiAndMultibyteCountInCharacters) {
  // Positions start at 1 and 0 means not found; a start below 1 counts as 1, so AT("b", "abcb",
  // -5) gives 2. PADC puts the odd character on the right: "ab" at width 5 becomes "*ab**".
  // STRTRAN scans left to right and does not overlap matches, so "aaa" with "aa" replaced by "b"
  // gives "ba". CHRTRAN pairs characters by position and drops those without a partner: in
  // "hello", l becomes x and o disappears. REPLICATE of an empty text gives an empty text whatever
  // the count, and is not refused as too long.
  ExpectCases({
      {"LEN", {"héllo"}, int64_t{5}},
      {"LEN", {"日本語"}, int64_t{3}},
      {"LEN", {""}, int64_t{0}},
      {"LEFT", {"héllo", 2}, "hé"},
      {"LEFT", {"abc", 0}, ""},
      {"LEFT", {"abc", -1}, ""},
      {"LEFT", {"abc", 9}, "abc"},
      {"LEFT", {5, 2}, "5"},
      {"RIGHT", {"日本語", 2}, "本語"},
      {"RIGHT", {"abc", 5}, "abc"},
      {"RIGHT", {"abc", 0}, ""},
      {"SUBSTR", {"abcdef", 0, 2}, "ab"},
      {"SUBSTR", {"abcdef", 3}, "cdef"},
      {"SUBSTR", {"abcdef", 5, 9}, "ef"},
      {"SUBSTR", {"abcdef", 7}, ""},
      {"SUBSTR", {"abcdef", 2, 0}, ""},
      {"SUBSTR", {"日本語テキスト", 2, 3}, "本語テ"},
      {"SUBSTR", {"abc", int64_t{1} << 62, int64_t{1} << 62}, ""},
      {"AT", {"b", "abcb", 3}, int64_t{4}},
      {"AT", {"z", "abc", 2}, int64_t{0}},
      {"AT", {"b", "abcb", -5}, int64_t{2}},
      {"AT", {"語", "日本語日本語", 4}, int64_t{6}},
      {"AT", {"", "abc", 1}, int64_t{0}},
      {"POS", {"c", "abc"}, int64_t{3}},
      {"POS", {"c", "abcc", 0}, int64_t{3}},
      {"POS", {"c", "abcc", 4}, int32_t{4}},
      {"POS", {"本", "日本", 1}, int32_t{2}},
      {"LTRIM", {" \t ab  "}, "ab  "},
      {"TRIM", {"  ab  "}, "ab"},
      {"ALLTRIM", {"\n ü \r"}, "ü"},
      {"UPPER", {"straße é 1"}, "STRAßE É 1"},
      // The micro sign's upper case is the Greek capital mu, which no Western code page holds:
      // the key would turn into '?' in the table's code page. It stays, as in xBase.
      {"UPPER", {"5 µm"}, "5 µM"},
      {"LOWER", {"Μ"}, "μ"},  // a real Greek letter still maps
      {"LOWER", {"ÀBC Ž"}, "àbc ž"},
      {"PROPER", {"hello wORLD  émile"}, "Hello World  Émile"},
      {"ISUPPER", {"1a"}, true},
      {"ISUPPER", {"a"}, false},
      {"ISUPPER", {"É"}, true},
      {"ISLOWER", {"é"}, true},
      {"ISLOWER", {"A"}, false},
      {"ISDIGIT", {"5x"}, true},
      {"ISDIGIT", {"x5"}, false},
      {"ISALPHA", {""}, false},
      {"ISALPHA", {"é"}, true},
      {"ISALPHA", {"1"}, false},
      {"ISUPPER", {""}, false},
      {"PADL", {"ab", 4}, "  ab"},
      {"PADR", {"ab", 4, "."}, "ab.."},
      {"PADC", {"ab", 5, "*"}, "*ab**"},
      {"PADC", {"ab", 6, ""}, "  ab  "},
      {"PADL", {"abcdef", 3}, "abcdef"},
      {"PADL", {"ü", 3, "ßx"}, "ßßü"},
      {"PADR", {"日本", 3, "語"}, "日本語"},
      {"REPLICATE", {"ab", 3}, "ababab"},
      {"REPLICATE", {"ab", 0}, ""},
      {"REPLICATE", {"ab", -2}, ""},
      {"REPLICATE", {"", 1000000000000}, ""},
      {"SPACE", {3}, "   "},
      {"SPACE", {-3}, ""},
      {"STRTRAN", {"aXbXc", "X", "--"}, "a--b--c"},
      {"STRTRAN", {"abab", "ab"}, ""},
      {"STRTRAN", {"aaa", "aa", "b"}, "ba"},
      {"STRTRAN", {"abc", "", "x"}, "abc"},
      {"STRTRAN", {"Abc", "a", "x", 1, 1}, "Abc"},  // case must match; start/count ignored
      {"STRTRAN", {"größe", "ö", "oe"}, "groeße"},
      {"CHRTRAN", {"hello", "lo", "x"}, "hexx"},
      {"CHRTRAN", {"aéb", "é", "e"}, "aeb"},
      {"CHRTRAN", {"abc", "b", "語"}, "a語c"},
      {"TRANSFORM", {"x"}, "x"},
  });
}

TEST(DBFFunctionString, ChrAndAscAlwaysGiveValidCharacters) {
  // 321 - 256 and -191 + 256 are both 65, hence "A". 0x81 has no character in code page 1252 and
  // becomes U+0081, which is the two bytes C2 81. ASC is the way back: it gives the code page's
  // number where there is one, 128 for the euro sign, and otherwise the Unicode code point, as for
  // 中.
  ExpectCases({
      {"CHR", {65}, "A"},
      {"CHR", {321}, "A"},   // modulo 256
      {"CHR", {-191}, "A"},  // 65 modulo 256
      {"CHR", {233}, "é"},   // the code page 1252 character
      {"CHR", {128}, "€"},
      {"CHR", {0x81}, "\xC2\x81"},
      {"CHR", {0}, std::string(1, '\0')},
      {"ASC", {"A"}, uint8_t{65}},
      {"ASC", {""}, int8_t{0}},
      {"ASC", {"é"}, uint8_t{233}},
      {"ASC", {"€uro"}, uint8_t{128}},
      {"ASC", {"中"}, int32_t{0x4E2D}},
  });
  // Covers all 256 codes, including those that the code page leaves unassigned: each must give
  // valid UTF-8 and come back from ASC as the same number.
  for (int n = 0; n < 256; ++n) {
    Variant c = Call("CHR", {n});
    Variant back = Call("ASC", {c});
    EXPECT_TRUE(IsValidUTF8(c.AsString())) << n;
    // For code 0 only the UTF-8 check applies; the way back is not asserted.
    if (n > 0) {
      EXPECT_EQ(back.AsInteger(), n) << n;
    }
  }
}

TEST(DBFFunctionString, HugeResultsAreRefused) {
  const std::string tooLong = "Result of function %s is too long";
  // Two bytes repeated 2,000,000,000 times would be 4,000,000,000 bytes. A count like this has to
  // end in an exception, not in an attempt to build the text.
  EXPECT_EQ(ErrorOf("REPLICATE", {"ab", 2000000000}), "Result of function REPLICATE is too long");
  EXPECT_EQ(ErrorOf("SPACE", {int64_t{1} << 50}), "Result of function SPACE is too long");
  EXPECT_EQ(ErrorOf("PADL", {"a", 2000000000}), "Result of function PADL is too long");
  EXPECT_EQ(ErrorOf("PADC", {"a", int64_t{1} << 60, "x"}), "Result of function PADC is too long");
  // TRANSFORM with a format does have a signature, so this refusal comes from evaluating it. A
  // failed lookup would have given an empty message and a recorded failure.
  EXPECT_EQ(ErrorOf("TRANSFORM", {"x", "@!"}), "Invalid arguments for function TRANSFORM");
}

// Date functions --------------------------------------------------------------------------------

TEST(DBFFunctionDate, ConversionsAndEdgeDates) {
  // Kept as a plain double so that it can also be passed as a number, which the functions read as
  // a day serial.
  const double jan31 = EncodeDate(2024, 1, 31);
  const Variant endOfDay = Variant::FromDate(jan31 + EncodeTime(23, 59, 59, 0));
  // A format number that DTOC or TTOC does not know leaves the result unwritten, as with 2 and 4
  // here. DTOS gives eight blanks for Null, unreadable text or a serial out of range; DTOC gives
  // its blank form even when format 1 is asked for. CTOD accepts dates with and without dashes,
  // and returns the integer 0, not a date, for Null or blank text. YEAR and MONTH give 0 when
  // there is no date to read.
  ExpectCases({
      {"DTOS", {D(2024, 1, 31)}, "20240131"},
      {"DTOS", {D(1, 1, 1)}, "00010101"},
      {"DTOS", {D(9999, 12, 31)}, "99991231"},
      {"DTOS", {"2024-01-31"}, "20240131"},
      {"DTOS", {jan31}, "20240131"},  // a number is a date serial
      {"DTOS", {kNull}, "        "},
      {"DTOS", {"no date"}, "        "},
      {"DTOS", {1e9}, "        "},
      {"DTOC", {D(2024, 1, 31)}, "2024-01-31"},
      {"DTOC", {D(2024, 1, 31), 1}, "20240131"},
      {"DTOC", {D(2024, 1, 31), 2}, kUntouched},
      {"DTOC", {kNull}, "    -  -  "},
      {"DTOC", {"junk", 1}, "    -  -  "},
      {"CTOD", {"2024-01-31"}, Variant::FromDate(jan31)},
      {"CTOD", {"20240131"}, Variant::FromDate(jan31)},
      {"CTOD", {"00010101"}, D(1, 1, 1)},
      {"CTOD", {kNull}, int8_t{0}},
      {"CTOD", {"        "}, int8_t{0}},
      {"TTOC", {endOfDay}, "20240131235959"},
      {"TTOC", {endOfDay, 2}, "23:59:59"},
      {"TTOC", {endOfDay, 3}, "2024-01-31T23:59:59"},
      {"TTOC", {endOfDay, 4}, kUntouched},
      // Text keeps its time: SQL hands date-time values over as text, and keys built from them
      // must match the keys of the values stored (KeyExpressionsFixtures).
      {"TTOC", {"2024-01-31 23:59:59", 3}, "2024-01-31T23:59:59"},
      {"TTOC", {"2024-01-31 10:30:15"}, "20240131103015"},
      {"TTOC", {jan31 + 0.5, 1}, "20240131120000"},
      {"TTOD", {jan31 + 0.75}, int64_t{45322}},
      {"YEAR", {D(2024, 2, 29)}, uint16_t{2024}},
      {"MONTH", {D(2024, 2, 29)}, uint16_t{2}},
      {"DAY", {D(2024, 2, 29)}, uint16_t{29}},
      {"YEAR", {D(1, 1, 1)}, uint16_t{1}},
      {"DAY", {D(9999, 12, 31)}, uint16_t{31}},
      {"YEAR", {"1899-12-30"}, uint16_t{1899}},
      {"YEAR", {kNull}, int8_t{0}},
      {"MONTH", {"not a date"}, int8_t{0}},
  });
  // Serial 0 is 1899-12-30. This pins the day count that the expected 45322 in the TTOD rows
  // depends on.
  EXPECT_DOUBLE_EQ(jan31, 45322.0);
  // CTOD is stricter than DTOS: unreadable text raises here, where DTOS would return blanks.
  EXPECT_EQ(ErrorOf<EConvertError>("CTOD", {"20240230"}),  // no such day
            "Invalid argument to date encode");
  EXPECT_EQ(ErrorOf<EConvertError>("CTOD", {"junk"}), "'junk' is not a valid date");
  EXPECT_EQ(ErrorOf<EConvertError>("TTOD", {1e12}),
            "Numeric value out of range in function TTOD");
}

// A date-time field reaches TTOD as a date Variant, which the number signature refuses: the date
// signature appended after the others takes it, and the earlier signatures keep their places.
TEST(DBFFunctionDate, TtodTakesDateTimeValues) {
  const TDBFFunctions& f = DBFFunctions();
  // ASSERT, because Items(74) below needs at least 75 entries.
  ASSERT_GE(f.Count(), 75);
  EXPECT_EQ(f.Items(72).Name, "POS");
  EXPECT_EQ(f.Items(73).Name, "FSIZE");
  EXPECT_EQ(f.Items(73).ArgCount, 2);
  // A reference into the table, so the lookup further down can be compared by address. That proves
  // this very entry was chosen and not another TTOD.
  const TDBFFunctionInfo& dateForm = f.Items(74);
  EXPECT_EQ(dateForm.Name, "TTOD");
  EXPECT_EQ(dateForm.ArgTypes, (std::vector<TDBFArgumentType>{atDate}));
  EXPECT_EQ(dateForm.NullHandling, 0);

  const double jan31 = EncodeDate(2024, 1, 31);
  const Variant evening = Variant::FromDate(jan31 + EncodeTime(18, 0, 0, 0));
  // One argument list for each kind of value: a number, a date and bytes. Bytes fit neither TTOD
  // signature.
  const std::vector<Variant> numberArg{jan31 + 0.75}, dateArg{evening},
      bytesArg{VarArrayFromBytes(std::vector<uint8_t>{1})};
  const TDBFFunctionInfo* number = f.Find("TTOD", numberArg);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->ArgTypes, (std::vector<TDBFArgumentType>{atNumeric}));  // still first
  EXPECT_EQ(f.Find("ttod", dateArg), &dateForm);
  EXPECT_EQ(f.Find("TTOD", bytesArg), nullptr);

  // The time of day is cut off, not rounded, so 23:59:59.999 stays on day 45322. The lowest
  // accepted day is -693593, which is 0001-01-01. The highest is 2958465; the loop after these
  // rows also tries 2958466 less 0.4 milliseconds, which rounds up into the day after it and is
  // refused.
  ExpectCases({
      {"TTOD", {evening}, int64_t{45322}},
      {"TTOD", {Variant::FromDate(jan31 + EncodeTime(23, 59, 59, 999))}, int64_t{45322}},
      {"TTOD", {D(1, 1, 1)}, int64_t{-693593}},
      {"TTOD", {Variant::FromDate(-1.5)}, int64_t{-1}},  // 1899-12-29 12:00: toward zero
      {"TTOD", {"2024-01-31 23:59:59"}, int64_t{45322}},
      {"TTOD", {kNull}, kUntouched},
  });
  // Outside 0001-01-01 .. 9999-12-31 23:59:59.999 (after rounding to milliseconds).
  for (double outside : {1e12, -693594.0, 2958466.0 - 0.4 / MSecsPerDay})
    EXPECT_EQ(ErrorOf<EConvertError>("TTOD", {Variant::FromDate(outside)}),
              "Numeric value out of range in function TTOD")
        << outside;

  // The key expression's composition: the day serial is a date to DTOS.
  struct {
    // Below zero the time of day counts away from zero, so noon on 0001-01-01 is -693593.5. Plain
    // addition would give -693592.5, which is noon of the following day, so that row uses
    // ComposeDateTime.
    TDateTime value;
    const char* want;
  } keys[] = {
      {jan31 + EncodeTime(18, 0, 0, 0), "20240131"},
      {jan31 + EncodeTime(23, 59, 59, 999), "20240131"},
      {EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 0), "99991231"},
      {ComposeDateTime(EncodeDate(1, 1, 1), EncodeTime(12, 0, 0, 0)), "00010101"},
      {-1.5, "18991229"},
      {-0.25, "18991230"},  // 1899-12-30 06:00
  };
  // TTOD hands DTOS an integer, which it reads as a day serial. Cutting toward zero gives the
  // right day on both sides of serial 0: -1.5 becomes -1, which is 1899-12-29, and -0.25 becomes
  // 0, which is 1899-12-30.
  for (const auto& k : keys)
    EXPECT_EQ(VarToStr(Call("DTOS", {Call("TTOD", {Variant::FromDate(k.value)})})), k.want)
        << k.want;
}

// Logical and other functions -------------------------------------------------------------------

class FakeConnection : public TDBFFunctionConnection {
 public:
  // Knows one table with three columns and compares names exactly, so tests must pass them in
  // upper case. The two output Variants are written only when it returns true.
  bool GetColumnInfo(std::string_view table, std::string_view column, Variant& typeName,
                     Variant& dataLength) override {
    if (table != "PEOPLE") return false;
    if (column == "NAME") {
      typeName = "VARCHAR(20)";
      dataLength = 20;
    } else if (column == "SALARY") {
      typeName = "double";
      // Without a data length, the type name is what FSIZE has left to go by: "double" gives 8,
      // and "BOOL" below gives 1.
      dataLength = Variant::Null();
    } else if (column == "FLAG") {
      typeName = "BOOL";
      dataLength = Variant::Null();
    } else {
      return false;
    }
    return true;
  }
};

TEST(DBFFunctionOther, LogicalFunctionsAndFsize) {
  // Conditions may be Booleans, numbers or text, and "2.5" counts as true because it is a number
  // other than 0. IIF returns the chosen value with its own type, and a chosen Null is really
  // written, unlike the unwritten results of RECNO and STRIPF. EMPTY is true for Null, the empty
  // text, 0 and false, but not for a text of blanks.
  ExpectCases({
      {"IIF", {true, "a", "b"}, "a"},
      {"IIF", {0, "a", "b"}, "b"},
      {"IIF", {"true", 1, 2}, int32_t{1}},
      {"IIF", {kNull, "a", "b"}, "b"},  // a Null condition is not true
      {"IIF", {1, kNull, "b"}, kNull},
      {"NOT", {"true"}, false},
      {"NOT", {"FALSE"}, true},
      {"NOT", {0}, true},
      {"NOT", {"2.5"}, false},
      {"NOT", {true}, false},
      // No value gives no value, as the operators do: tables written by other programs hold
      // blank logical fields, which read as NULL, and a key or filter with NOT over them must
      // not fail for those records (DBFDBaseIV.NotOfABlankLogicalFieldIsNoValue).
      {"NOT", {kNull}, kUntouched},
      {"EMPTY", {kNull}, true},
      {"EMPTY", {""}, true},
      {"EMPTY", {"  "}, false},
      {"EMPTY", {0}, true},
      {"EMPTY", {0.5}, false},
      {"EMPTY", {false}, true},
      {"EMPTY", {D(2024, 1, 1)}, false},
      {"DELETED", {}, false},
      {"RECNO", {}, kUntouched},
      {"STRIPF", {}, kUntouched},
      {"FSIZE", {"NAME"}, int8_t{0}},
      {"FSIZE", {"NAME", "PEOPLE"}, int8_t{0}},  // no connection
  });
  // Text that is neither a Boolean word nor a number has no truth value, so NOT raises.
  EXPECT_EQ(ErrorOf("NOT", {"abc"}), "Invalid arguments for function NOT");

  FakeConnection conn;
  EXPECT_EQ(Call("FSIZE", {"NAME", "PEOPLE"}, &conn).AsInteger(), 20);
  EXPECT_EQ(Call("FSIZE", {"SALARY", "PEOPLE"}, &conn).AsInteger(), 8);
  EXPECT_EQ(Call("FSIZE", {"FLAG", "PEOPLE"}, &conn).AsInteger(), 1);
  // A column or table it does not find is refused: mostly a column given by its value.
  for (const auto& [column, table] : {std::pair{"NONE", "PEOPLE"}, std::pair{"NAME", "OTHER"}}) {
    // ErrorOf cannot be used here, because it passes no connection and FSIZE then gives 0 instead
    // of raising.
    try {
      Call("FSIZE", {column, table}, &conn);
      ADD_FAILURE() << "no exception for " << column << ", " << table;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, std::string("FSIZE: the table \"") + table + "\" has no column \"" +
                               column + "\" (FSIZE takes the column's name as text: FSIZE('name', "
                               "'table'))");
    }
  }

  // Type names match in any letter case; a length in brackets and repeated blanks make no
  // difference, so "unsigned  BIGINT" gives 4. TEXT and an empty name give 0.
  struct {
    const char* type;
    int32_t size;
  } sizes[] = {{"REAL", 8},        {"numeric(10,2)", 8}, {"DateTime", 8},   {"money", 8},
               {"INTEGER", 4},     {"bigint", 4},        {"unsigned  BIGINT", 4},
               {"blob", 4},        {"BIT", 1},           {"TEXT", 0},       {"", 0}};
  for (const auto& s : sizes) EXPECT_EQ(DBFTypeNameSize(s.type), s.size) << s.type;
}

// ConvertVariant --------------------------------------------------------------------------------

TEST(DBFFunctionConvert, StrictConversions) {
  // Strict conversion refuses whatever would lose or guess something: 1.0 and "1.5" do not become
  // integers, nor do hexadecimal texts or values beyond 32 bits. A date is refused as a number,
  // although a number in range is accepted as a date. Text output of 0.1 + 0.2, stored as
  // 0.30000000000000004, is "0.3". In refused rows the expected value is only a filler and is not
  // read.
  struct {
    Variant value;
    TVarType target;
    bool ok;
    Variant expected;
  } cases[] = {
      {"12", varInteger, true, int32_t{12}},
      {" -12 ", varInteger, true, int32_t{-12}},
      {"1.5", varInteger, false, Variant()},
      {"0x1F", varInteger, false, Variant()},
      {"$1F", varInteger, false, Variant()},
      {"", varInteger, false, Variant()},
      {"2147483648", varInteger, false, Variant()},
      {int64_t{5000000000}, varInteger, false, Variant()},  // no cut to 32 bits
      {uint64_t{4000000000}, varInteger, false, Variant()},
      {int16_t{-7}, varInteger, true, int32_t{-7}},
      {1.0, varInteger, false, Variant()},
      {"1.5", varDouble, true, 1.5},
      {"abc", varDouble, false, Variant()},
      {int32_t{3}, varDouble, true, 3.0},
      {D(2024, 1, 31), varDouble, false, Variant()},
      {int64_t{5000000000}, varString, true, "5000000000"},
      {uint64_t{18446744073709551615ULL}, varString, true, "18446744073709551615"},
      {1.5, varString, true, "1.5"},
      {0.1 + 0.2, varString, true, "0.3"},
      {D(2024, 1, 31), varString, true, "20240131"},
      {"abc", varString, true, "abc"},
      {Variant(u"wide"), varString, true, "wide"},
      {"2024-01-31", varDate, true, D(2024, 1, 31)},
      {"junk", varDate, false, Variant()},
      {45322.5, varDate, true, Variant::FromDate(45322.5)},
      {1e20, varDate, false, Variant()},
      {std::nan(""), varDate, false, Variant()},
      {int32_t{1}, varBoolean, false, Variant()},
      {VarArrayFromBytes(std::vector<uint8_t>{1}), varDouble, false, Variant()},
  };
  for (const auto& c : cases) {
    // A new output for each row, so a value from an earlier conversion cannot pass for this one's.
    Variant out;
    bool ok = ConvertVariant(c.value, c.target, out);
    EXPECT_EQ(ok, c.ok) << c.value << " to " << c.target;
    // When the outcome itself is wrong, it has been reported above and there is no value worth
    // comparing.
    if (ok && c.ok) {
      EXPECT_EQ(out.VType(), c.expected.VType()) << c.value;
      EXPECT_TRUE(VarSameValue(out, c.expected)) << c.value << " gave " << out;
    }
  }
}

}  // namespace
}  // namespace travo
