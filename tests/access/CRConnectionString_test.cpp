/*
 * Checks how a builder turns a connection string into property values on an owner object and
 * writes the owner's state back as text. TestOwner stands at one end, storing values and logging
 * calls; at the other, TestOuterBuilder handles its own keys and chains TestInnerBuilder for the
 * rest. Applying text passes through parsing, a reset to defaults, then group-ordered calls to the
 * owner's SetProp, while writing reads through GetProp. Expected results therefore depend on the
 * keys' registration order, groups and defaults. Many tests seed the owner's Values directly,
 * which bypasses both SetProp's refusals and the log.
 */
#include "access/CRConnectionString.h"

#include <gtest/gtest.h>

#include "platform/Locale.h"

#include <array>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travo {
namespace {

// Property codes of the owner the tests configure.
constexpr int32_t kDatabase = 24;
constexpr int32_t kFormat = 2003;
constexpr int32_t kIgnoreData = 2008;
constexpr int32_t kUseFileCodepage = 2014;
constexpr int32_t kPoolId = 50004;
constexpr int32_t kDisablePooling = 50003;
constexpr int32_t kAutocommit = 50002;
constexpr int32_t kMode = 7001;        // answered by the outer builder's key "Mode"
constexpr int32_t kInnerMode = 7002;   // the chained builder's key of the same name
constexpr int32_t kPriority = 7003;    // a group-4 key of the chained builder
constexpr int32_t kLevel = 7004;       // a group-0 key of the chained builder

// Position gives the ordinal that the tests expect: dfdBaseVII is 4, dfFoxPro2 is 5,
// dfVisualFoxPro is 6 and dfClipper is 9. Reordering the names breaks those numbers.
constexpr std::array<std::string_view, 10> kFormatNames = {
    "dfAuto",     "dfdBaseIII", "dfdBaseIV",      "dfdBaseV",   "dfdBaseVII",
    "dfFoxPro2",  "dfVisualFoxPro", "dfHiPerSix", "dfCodebase", "dfClipper"};
// With a base of 0 and ten names the valid ordinals are 0 to 9, so the write tests use 10 as the
// first value out of range.
const TEnumTypeInfo kFormatType{kFormatNames, 0};
// An enumeration whose ordinals start above 0.
constexpr std::array<std::string_view, 3> kLevelNames = {"lvLow", "lvMid", "lvHigh"};
// The base of 5 makes the range 5 to 7: lvMid is 5 + 1 = 6 and lvHigh is 5 + 2 = 7. Code that
// forgot the base would fail on these keys while still passing on kFormatType.
const TEnumTypeInfo kLevelType{kLevelNames, 5};

// An owner that keeps every value it is given, in the property protocol's form, and logs the
// order of the calls. Codes it was never given read as Null; a folder named "refused" is refused.
class TestOwner {
 public:
  // Both refusals throw before anything is stored or logged, so a refused folder leaves the
  // earlier value in place. The two exception types differ on purpose: the general one gets
  // wrapped by the builder, the builder's own type passes through unchanged.
  bool SetProp(int32_t code, const Variant& value) {
    if (code == kDatabase && value.AsString() == "refused") throw Exception("Folder not found");
    if (code == kDatabase && value.AsString() == "bad-text")
      throw EConnectionStringError("owner's own text");
    Values[code] = value;
    // Resets and applied pairs arrive through the same call, so the log holds both, in order,
    // including repeated codes that Values would overwrite.
    Log.emplace_back(code, value);
    return true;
  }
  // The return value separates a code never given (false) from one that holds an empty Variant
  // (true). ValuesThatCannotBeWrittenNameTheKey relies on the second case to get an empty value as
  // far as the builder.
  bool GetProp(int32_t code, Variant& value) {
    value.Clear();
    auto it = Values.find(code);
    if (it == Values.end()) return false;
    value = it->second;
    return true;
  }
  // Lets a test inspect the owner without going through the builder. An absent code gives Null
  // and, unlike indexing with operator[], adds no entry to the map.
  Variant Get(int32_t code) const {
    auto it = Values.find(code);
    return it == Values.end() ? Variant::Null() : it->second;
  }
  std::vector<int32_t> LoggedCodes() const {
    std::vector<int32_t> codes;
    for (const auto& entry : Log) codes.push_back(entry.first);
    return codes;
  }

  std::map<int32_t, Variant> Values;
  // Only SetProp appends here. A value put straight into Values leaves no trace, which lets a test
  // tell a builder that did nothing from one that set the same value again.
  std::vector<std::pair<int32_t, Variant>> Log;
};

// The provider-like builder: folder, format and flags, plus keys in groups 4 and 0.
class TestInnerBuilder : public TCRConnectionStringBuilder {
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;
  // Registration order counts: it fixes the order of resets and, inside a group, of written keys.
  // The first argument is the group, and higher groups are applied and written first.
  void InitParams() override {
    TCRConnectionStringBuilder::InitParams();
    // The empty string is a real default, so a reset clears the folder and an empty folder is not
    // written. "Host" is an alias for reading only; errors and written text use "Database".
    AddParam(2, "Database", {"Host"}, kDatabase, cpString, Variant(std::string()));
    // The "df" prefix is optional when reading, so "VisualFoxPro" and "dfVisualFoxPro" both give
    // 6. Text is written without it.
    AddParam(2, "DBFFormat", {"DBF Format"}, kFormat, cpEnum, Variant(int32_t{0}), &kFormatType,
             "df");
    AddParam(2, "IgnoreDataErrors", {"Ignore Data Errors"}, kIgnoreData, cpBoolean,
             Variant(false));
    // The default is true here, unlike the other flag of this builder, so it is the False setting
    // that shows up in written text.
    AddParam(2, "UseFileCodepage", {"Use File Code Page"}, kUseFileCodepage, cpBoolean,
             Variant(true));
    // The outer builder owns a key of the same name and sees the pair first, so through the chain
    // this one receives nothing but its default.
    AddParam(2, "Mode", {}, kInnerMode, cpString, Variant(std::string("inner")));
    AddParam(4, "Priority", {}, kPriority, cpInteger, Variant(int32_t{0}));
    // The default is the ordinal 5, lvLow, not 0, which would lie outside the enumeration.
    AddParam(0, "Level", {}, kLevel, cpEnum, Variant(int32_t{5}), &kLevelType, "lv");
  }
};

// The binding-like builder that chains the inner one.
class TestOuterBuilder : public TConnectionStringBuilder {
 public:
  TestOuterBuilder(TCreateKey key, TGetParamProc getProp, TSetParamProc setProp)
      : TConnectionStringBuilder(key, std::move(getProp), std::move(setProp)) {
    // Chaining happens in the constructor, so every outer builder starts with an inner one.
    // SetChainedBuilderClass can later drop it by taking nullptr.
    SetChainedBuilderClass(ConnectionStringBuilderClass<TestInnerBuilder>);
  }
  // Group 1 is registered before group 2 here, so a test that sees Autocommit applied or written
  // first proves sorting by group rather than by registration.
  void InitParams() override {
    AddParam(1, "DisablePooling", {"disable_pooling"}, kDisablePooling, cpBoolean, Variant(false));
    AddParam(1, "PoolId", {"pool_id"}, kPoolId, cpInteger, Variant(int32_t{0}));
    AddParam(2, "Autocommit", {}, kAutocommit, cpBoolean, Variant(true));
    // A Null default means that the key has none: a reset passes it by, and writing includes it
    // whenever the owner holds a value, even an empty string.
    AddParam(2, "Mode", {}, kMode, cpString, Variant::Null());
  }
  // Both conditions are needed. "DSN=" is dropped silently, but "DSN=a" is still reported as
  // unknown, so a setting that carries a value is not lost unnoticed. The name comparison ignores
  // case, so "user=" matches too.
  bool IgnoreUnknownParam(const std::string& name, const std::string& value) const override {
    return value.empty() && (SameText(name, "DSN") || SameText(name, "User"));
  }
};

// The owner must stay declared before the builder: members are constructed in declaration order
// and destroyed in reverse, and the builder's callbacks are made from the owner.
struct Fixture {
  TestOwner owner;
  std::unique_ptr<TestOuterBuilder> builder = TConnectionStringBuilder::Create<TestOuterBuilder>(
      GetPropCallback(owner), SetPropCallback(owner));
};

// Only Exception and its descendants are caught; anything else escapes and fails the test. The
// exact class is lost here, so tests that care about it catch it themselves or use EXPECT_THROW.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message;
  }
  // A text that no expected message equals, so an action that fails to throw shows up as an
  // ordinary mismatch.
  return "<no exception>";
}

// Reading ---------------------------------------------------------------------------------------

TEST(CRConnectionStringParse, SplitsTextsIntoPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {" DBFFormat = VisualFoxPro ; ", {{"DBFFormat", "VisualFoxPro"}}},
      {"Database=\"C:\\data;old\"", {{"Database", "C:\\data;old"}}},
      {"Database=\"a\"\"b\"", {{"Database", "a\"b"}}},
      {"Database=\"\"", {{"Database", ""}}},
      {"Database=", {{"Database", ""}}},
      {";;Database=a;", {{"Database", "a"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"Database=a;Host=b", {{"Database", "a"}, {"Host", "b"}}},
      // Values keep their text byte for byte: operator words keep their case.
      {"Database=C:\\data\\or", {{"Database", "C:\\data\\or"}}},
      {"Database=/srv/or;X=and not Or", {{"Database", "/srv/or"}, {"X", "and not Or"}}},
      {"Database=C:\\data\\order", {{"Database", "C:\\data\\order"}}},
      // Quotes delimit the value exactly; outside them the value is trimmed.
      {"Database = \"x\" ", {{"Database", "x"}}},
      {"Database=\" C:\\data \"", {{"Database", " C:\\data "}}},
      // A comment opened in a value runs to its end mark or to the end of the text.
      {"Database=/srv/*x;IgnoreDataErrors=1", {{"Database", "/srv/*x;IgnoreDataErrors=1"}}},
      {"Database=/srv/*x*/y;IgnoreDataErrors=1",
       {{"Database", "/srv/*x*/y"}, {"IgnoreDataErrors", "1"}}},
      {"Database=\"/srv/*x\";IgnoreDataErrors=1",
       {{"Database", "/srv/*x"}, {"IgnoreDataErrors", "1"}}},
      // An unquoted double quote opens a string that runs on to the next one or the end.
      {"Database=a\"b;X=1", {{"Database", "a\"b;X=1"}}},
      {"Database=\"unterminated;X=1", {{"Database", "\"unterminated;X=1"}}},
      // Single quotes and "//" are ordinary text.
      {"Database='it''s';X=//srv", {{"Database", "'it''s'"}, {"X", "//srv"}}},
      {"Database=Z\xC3\xBCrich/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF",
       {{"Database", "Z\xC3\xBCrich/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF"}}},
      {"Database=\"x\x01y\"", {{"Database", "x\x01y"}}},
      {"Database=My  Data;Code Page=x", {{"Database", "My  Data"}, {"Code Page", "x"}}},
      // A segment without '=' is a name with an empty value.
      {"abc;Database=x", {{"abc", ""}, {"Database", "x"}}},
      {"Database", {{"Database", ""}}},
  };
  // One fixture serves all the cases, because only the returned pairs are compared and no text is
  // applied to the owner.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // False refuses repeated names. Parsing knows nothing of keys at this stage: names such as "a"
    // and "X", which no builder registers, come back as plain pairs.
    auto pairs = f.builder->ParseConnectionString(c.text, false);
    Pairs got;
    for (int i = 0; i < pairs->GetCount(); ++i)
      got.emplace_back(pairs->GetKey(i), pairs->GetValue(i));
    EXPECT_EQ(got, c.pairs);
  }
}

// Duplicates are found by name without regard to case, and the message quotes the later spelling:
// "Database=a;DATABASE" reports DATABASE. IndexOnReading is no registered key, so the check does
// not depend on the builder's keys.
TEST(CRConnectionStringParse, RefusesMissingAndDuplicateNames) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"=x", "Connection parameter name missing"},
      {"Database=a; =x", "Connection parameter name missing"},
      {"Database=a;database=b", "Connection parameter can't be added twice: database"},
      {"IndexOnReading=Local;IndexOnReading=Native",
       "Connection parameter can't be added twice: IndexOnReading"},
      {"Database=a;DATABASE", "Connection parameter can't be added twice: DATABASE"},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      f.builder->ParseConnectionString(c.text, false);
      ADD_FAILURE() << "no exception";
    } catch (const EConnectionStringError& e) {
      EXPECT_EQ(e.Message, c.message);
    }
  }
  // With true the same text yields both pairs instead of an error.
  auto pairs = f.builder->ParseConnectionString("Database=a;database=b", true);
  EXPECT_EQ(pairs->GetCount(), 2);
}

// Applying --------------------------------------------------------------------------------------

TEST(CRConnectionStringApply, NamesAndAliasesIgnoreCase) {
  struct Case {
    std::string text;
    int32_t format;
  } cases[] = {
      {" DBFFormat = VisualFoxPro ; ", 6},
      {"dbfformat=dfVisualFoxPro", 6},
      {"DBF Format=visualfoxpro", 6},
      {"DBFFormat=dBaseVII", 4},
      // An empty value gives the key's default.
      {"DBFFormat=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    // Starting from 9, which is in no expected result, shows that each text really changed the
    // format. Without it, the last case could not tell a reset to 0 from a value that was never
    // set.
    f.owner.Values[kFormat] = Variant(int32_t{9});
    f.builder->SetConnectionString(c.text);
    EXPECT_EQ(f.owner.Get(kFormat).AsInteger(), c.format);
  }
}

// A value the enumeration does not name (a misspelling, a number) is refused, not taken for the
// key's default, and the option keeps its value.
TEST(CRConnectionStringApply, UnknownEnumerationValuesAreRefused) {
  for (const char* text : {"DBFFormat=Paradox", "DBFFormat=3", "DBFFormat=dfVisual"}) {
    SCOPED_TRACE(text);
    Fixture f;
    f.owner.Values[kFormat] = Variant(int32_t{9});
    try {
      f.builder->SetConnectionString(text);
      ADD_FAILURE() << "no exception";
    } catch (const EConnectionStringError& e) {
      // "DBFFormat=" is 10 characters long, so the rest of the text is the refused value.
      const std::string value = std::string(text).substr(10);
      // Only this part of the message is searched for; the wrapping before it and the list of
      // names after it are left open.
      EXPECT_NE(e.Message.find("\"" + value + "\" is not a value of DBFFormat, which takes "),
                std::string::npos)
          << e.Message;
    }
    // A new text resets keys before it applies pairs, so keeping the 9 also depends on the restore
    // that follows a failure.
    EXPECT_EQ(f.owner.Get(kFormat).AsInteger(), 9);
  }
}

// Covers each parameter type, including the lowest 32-bit integer. That one is spelled -2147483647
// - 1 because C++ reads a minus sign and then 2147483648, which does not fit a 32-bit int.
TEST(CRConnectionStringApply, ConvertsValuesByType) {
  struct Case {
    std::string text;
    int32_t code;
    Variant expected;
  } cases[] = {
      {"IgnoreDataErrors=1", kIgnoreData, Variant(true)},
      {"IgnoreDataErrors=TRUE", kIgnoreData, Variant(true)},
      {"IgnoreDataErrors=false", kIgnoreData, Variant(false)},
      {"IgnoreDataErrors=0", kIgnoreData, Variant(false)},
      {"PoolId=+7", kPoolId, Variant(int32_t{7})},
      {"pool_id=-2147483648", kPoolId, Variant(int32_t{-2147483647 - 1})},
      {"Database=\"a;b\"", kDatabase, Variant(std::string("a;b"))},
      {"Level=HIGH", kLevel, Variant(int32_t{7})},
      {"Level=lvMid", kLevel, Variant(int32_t{6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    f.builder->SetConnectionString(c.text);
    const Variant got = f.owner.Get(c.code);
    // The type is compared on its own, so that a flag delivered as an integer, or a number
    // delivered as text, is reported as a wrong type even if the values would compare as equal.
    EXPECT_EQ(got.VType(), c.expected.VType());
    EXPECT_TRUE(VarSameValue(got, c.expected)) << got;
  }
}

// The common form is the key's registered name, the value as given, then the cause. Aliases are
// translated: "Host=refused" is reported as Database=refused. The hint about passing a folder
// appears for a lone segment without '=', but not for "abc;Database=x", where a folder is already
// given, nor for "Data base=x", which has a value.
TEST(CRConnectionStringApply, BadValuesNameTheKeyAndTheCause) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"IgnoreDataErrors=yes",
       "Invalid connection parameter or value: IgnoreDataErrors=yes. "
       "\"yes\" is not a value of IgnoreDataErrors, which takes True, False, 1, 0."},
      {"Level=4",
       "Invalid connection parameter or value: Level=4. "
       "\"4\" is not a value of Level, which takes Low, Mid, High."},
      // A boolean takes its documented spellings only: other numbers are refused.
      {"IgnoreDataErrors=2",
       "Invalid connection parameter or value: IgnoreDataErrors=2. "
       "\"2\" is not a value of IgnoreDataErrors, which takes True, False, 1, 0."},
      {"IgnoreDataErrors=-2.5",
       "Invalid connection parameter or value: IgnoreDataErrors=-2.5. "
       "\"-2.5\" is not a value of IgnoreDataErrors, which takes True, False, 1, 0."},
      {"IgnoreDataErrors=0.0e5",
       "Invalid connection parameter or value: IgnoreDataErrors=0.0e5. "
       "\"0.0e5\" is not a value of IgnoreDataErrors, which takes True, False, 1, 0."},
      {"Ignore Data Errors=inf",
       "Invalid connection parameter or value: IgnoreDataErrors=inf. "
       "\"inf\" is not a value of IgnoreDataErrors, which takes True, False, 1, 0."},
      {"PoolId=abc",
       "Invalid connection parameter or value: PoolId=abc. \"abc\" is an invalid integer"},
      {"PoolId=2147483648",
       "Invalid connection parameter or value: PoolId=2147483648. "
       "\"2147483648\" is an invalid integer"},
      {"PoolId=0x10",
       "Invalid connection parameter or value: PoolId=0x10. \"0x10\" is an invalid integer"},
      {"PoolId=+-1",
       "Invalid connection parameter or value: PoolId=+-1. \"+-1\" is an invalid integer"},
      {"PoolId=",
       "Invalid connection parameter or value: PoolId=. \"\" is an invalid integer"},
      // The owner's refusal is wrapped the same way ...
      {"Host=refused",
       "Invalid connection parameter or value: Database=refused. Folder not found"},
      // ... unless the owner raised the builder's own error, which passes unchanged.
      {"Database=bad-text", "owner's own text"},
      {"Database=a;Foo=1", "Connection parameter name is unknown: Foo"},
      {"Data base=x", "Connection parameter name is unknown: Data base"},
      {"DSN=a", "Connection parameter name is unknown: DSN"},
      {"abc;Database=x", "Connection parameter name is unknown: abc"},
      // A folder given alone, as sqlite3.connect takes a file, is told where it goes.
      {"/data/shop", "Connection parameter name is unknown: /data/shop (pass the folder as "
                     "Database=...)"},
      {"shop", "Connection parameter name is unknown: shop (pass the folder as Database=...)"},
      {"PoolId=1;/data/shop", "Connection parameter name is unknown: /data/shop (pass the folder "
                              "as Database=...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    std::string message = MessageOf([&] { f.builder->SetConnectionString(c.text); });
    EXPECT_EQ(message, c.message);
  }
}

TEST(CRConnectionStringApply, IgnoredPairsAreDroppedAfterBothBuilders) {
  Fixture f;
  // Neither builder has a DSN or User key. Both pairs are empty, so IgnoreUnknownParam lets them
  // go, and the pair between them still reaches the chained builder.
  f.builder->SetConnectionString("DSN=;Database=x;user=");
  EXPECT_EQ(f.owner.Get(kDatabase).AsString(), "x");
}

TEST(CRConnectionStringApply, EmptyTextResetsEveryKeyToItsDefault) {
  Fixture f;
  // The seeded values matter: applying the text the builder would write anyway does nothing, and
  // for an owner without values that text is already the empty one. Without them no reset would
  // run.
  f.owner.Values = {{kDatabase, Variant("/data")}, {kFormat, Variant(int32_t{4})},
                    {kIgnoreData, Variant(true)}, {kPoolId, Variant(int32_t{3})},
                    {kMode, Variant("m")}};
  f.builder->SetConnectionString("");
  EXPECT_EQ(f.owner.Get(kDatabase).AsString(), "");
  EXPECT_EQ(f.owner.Get(kFormat).AsInteger(), 0);
  EXPECT_FALSE(f.owner.Get(kIgnoreData).AsBoolean());
  EXPECT_EQ(f.owner.Get(kPoolId).AsInteger(), 0);
  // This code held nothing beforehand, so reading true proves that the reset hands out defaults
  // even for values the owner never had.
  EXPECT_TRUE(f.owner.Get(kUseFileCodepage).AsBoolean());
  // A key without a default is left alone.
  EXPECT_EQ(f.owner.Get(kMode).AsString(), "m");
}

// The text lists its pairs in an order that matches neither the groups nor the builders, so the
// expected sequence can only come from sorting. Level stands first in the text and is applied
// last, being in group 0 of the chained builder.
TEST(CRConnectionStringApply, ResetsChainedFirstThenAppliesByGroupThenBuilder) {
  Fixture f;
  f.builder->SetConnectionString(
      "Level=lvHigh;Database=x;PoolId=3;Priority=1;Autocommit=0;DisablePooling=1");
  // PoolId precedes DisablePooling when applied, as in the text, but follows it in the reset, as
  // registered. kMode is absent because it has no default and the text does not name it.
  const std::vector<int32_t> expected = {
      // Reset: the chained builder's keys, then the outer ones, in registration order.
      kDatabase, kFormat, kIgnoreData, kUseFileCodepage, kInnerMode, kPriority, kLevel,
      kDisablePooling, kPoolId, kAutocommit,
      // Apply: the outer builder's group 2, then its group 1 in text order; then the chained
      // builder's groups 4, 2 and 0.
      kAutocommit, kPoolId, kDisablePooling, kPriority, kDatabase, kLevel};
  EXPECT_EQ(f.owner.LoggedCodes(), expected);
}

TEST(CRConnectionStringApply, LaterPairsOfOneKeyWinAndTheOuterBuilderTakesSharedNames) {
  Fixture f;
  // Database and Host are two names of one key. The duplicate check compares names, so both pass
  // and are applied in text order, leaving "b".
  f.builder->SetConnectionString("Database=a;Host=b;Mode=m");
  EXPECT_EQ(f.owner.Get(kDatabase).AsString(), "b");
  EXPECT_EQ(f.owner.Get(kMode).AsString(), "m");
  EXPECT_EQ(f.owner.Get(kInnerMode).AsString(), "inner");  // its default, never the pair
}

TEST(CRConnectionStringApply, TheCurrentTextChangesNothing) {
  Fixture f;
  f.owner.Values[kFormat] = Variant(int32_t{4});  // set by the owner's constructor
  // The 4 went straight into Values, so the log is still empty at this point, and reading the text
  // adds nothing to it.
  const std::string text = f.builder->GetConnectionString();
  EXPECT_EQ(text, "DBFFormat=dBaseVII");
  f.builder->SetConnectionString(text);
  // The empty log is the real check. A reset followed by applying the same text would also end at
  // 4, but would call the owner on the way, which could have side effects there.
  EXPECT_TRUE(f.owner.Log.empty());
  EXPECT_EQ(f.owner.Get(kFormat).AsInteger(), 4);
}

TEST(CRConnectionStringApply, FailureRestoresThePreviousSettings) {
  Fixture f;
  // All three values differ from their defaults, so a failure that left the owner merely reset
  // would be noticed: the folder would be empty, the format 0 and the pool 0.
  f.builder->SetConnectionString("Database=/old;DBFFormat=FoxPro2;PoolId=2");
  const std::string before = f.builder->GetConnectionString();
  const auto valuesBefore = f.owner.Values;

  // The four texts fail for different reasons: a bad integer, an unknown key, a repeated name and
  // an absent name. In the first one PoolId belongs to the outer builder, which is applied before
  // the chained one, so it fails before the new folder is due.
  for (const char* text : {"Database=/new;DBFFormat=Clipper;PoolId=x", "Database=/new;Foo=1",
                           "Database=/new;database=/x", "Database=/new;=1"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(f.builder->SetConnectionString(text), EConnectionStringError);
    // The text alone would not show a value that writes the same but is held wrongly, so the
    // owner's values are checked directly as well.
    EXPECT_EQ(f.builder->GetConnectionString(), before);
    EXPECT_EQ(f.owner.Get(kDatabase).AsString(), "/old");
    EXPECT_EQ(f.owner.Get(kFormat).AsInteger(), 5);
    EXPECT_EQ(f.owner.Get(kPoolId).AsInteger(), 2);
  }
}

TEST(CRConnectionStringApply, AFailingRestoreIsTriedOnceAndTheFirstFailureReported) {
  Fixture f;
  // The owner holds a folder it would refuse to be given again.
  f.owner.Values[kDatabase] = Variant("refused");
  EXPECT_EQ(f.builder->GetConnectionString(), "Database=refused");
  // Foo is unknown, so the builder tries to go back to "Database=refused", which the owner rejects
  // with "Folder not found". The caller must still see the first error, since the second would
  // hide what was wrong with the text.
  std::string message = MessageOf([&] { f.builder->SetConnectionString("Database=a;Foo=1"); });
  EXPECT_EQ(message, "Connection parameter name is unknown: Foo");
}

// Writing ---------------------------------------------------------------------------------------

TEST(CRConnectionStringWrite, WritesKeysThatDifferFromTheirDefaults) {
  // The values go into the owner as they are, keeping their Variant types, because the written
  // form depends on them: true under an integer key gives -1, while the string "12" is copied as
  // it stands. In the last case the outer groups 2 and 1 come first, then the chained groups 4, 2
  // and 0.
  struct Case {
    std::map<int32_t, Variant> values;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{kUseFileCodepage, Variant(true)}, {kIgnoreData, Variant(false)}}, ""},
      {{{kUseFileCodepage, Variant(false)}}, "UseFileCodepage=False"},
      {{{kFormat, Variant(int32_t{4})}}, "DBFFormat=dBaseVII"},
      {{{kFormat, Variant(int32_t{0})}}, ""},
      // Strings stand for themselves, as the owner holds them.
      {{{kFormat, Variant("whatever")}}, "DBFFormat=whatever"},
      {{{kPoolId, Variant("12")}}, "PoolId=12"},
      // An empty text of a key that is no string key writes nothing.
      {{{kPoolId, Variant("")}, {kIgnoreData, Variant("")}}, ""},
      {{{kPoolId, Variant(int64_t{-5})}}, "PoolId=-5"},
      {{{kPoolId, Variant(true)}}, "PoolId=-1"},
      {{{kLevel, Variant(int32_t{7})}}, "Level=High"},
      {{{kLevel, Variant(uint8_t{6})}}, "Level=Mid"},
      // Keys without a default are written whenever they hold a value.
      {{{kMode, Variant("")}}, "Mode="},
      // Groups from 4 down to 0, registration order inside a group, outer builder first.
      {{{kLevel, Variant(int32_t{6})},
        {kPriority, Variant(int32_t{9})},
        {kDatabase, Variant("/d")},
        {kPoolId, Variant(int32_t{3})},
        {kAutocommit, Variant(false)},
        {kDisablePooling, Variant(true)}},
       "Autocommit=False;DisablePooling=True;PoolId=3;Priority=9;Database=/d;Level=Mid"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.owner.Values = c.values;
    EXPECT_EQ(f.builder->GetConnectionString(), c.text);
  }
}

// Separators, double quotes, comment openings, outer blanks and the tab force quotes, with inner
// double quotes doubled: a"b becomes "a""b". Inner spaces, single quotes and multi-byte text do
// not. Writing is stricter than reading, since "a=b" is quoted although the parser accepts a bare
// '=' in a value.
TEST(CRConnectionStringWrite, QuotesValuesThatWouldNotReadBack) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"/srv/or", "Database=/srv/or"},
      {"My Data", "Database=My Data"},
      {"Z\xC3\xBCrich", "Database=Z\xC3\xBCrich"},
      {"it's", "Database=it's"},
      {"C:\\data;old", "Database=\"C:\\data;old\""},
      {"a=b", "Database=\"a=b\""},
      {"a\"b", "Database=\"a\"\"b\""},
      {"\"x\"", "Database=\"\"\"x\"\"\""},
      {"/srv/*x", "Database=\"/srv/*x\""},
      {" lead", "Database=\" lead\""},
      {"trail ", "Database=\"trail \""},
      {"tab\there", "Database=\"tab\there\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Fixture f;
    f.owner.Values[kDatabase] = Variant(c.value);
    EXPECT_EQ(f.builder->GetConnectionString(), c.written);
    // Calling QuoteValue directly must give the same text, so callers that assemble a string
    // themselves agree with GetConnectionString.
    EXPECT_EQ("Database=" + f.builder->QuoteValue(c.value), c.written);
  }
}

TEST(CRConnectionStringWrite, ValuesRoundTripExactly) {
  const std::string values[] = {
      "/srv/or",       "/srv/AND/not",   "C:\\data\\or",  "C:\\data;old",   "a=b=c",
      "a\"b",          "\"",             "\"\"",          "\"x\"",          "\"a;b\"",
      "/srv/*x",       "/srv/*x*/y",     "*/",            " lead",          "trail ",
      "  both  ",      " ",              "My Data",       "//srv",          "'q;'",
      "x\x01y",        "line\r\nbreak",  "Z\xC3\xBCrich", "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF",
      "a;b\"c=d/*e*/ ", "x or y",        "and",           "=",              ";",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    Fixture source;
    source.owner.Values[kDatabase] = Variant(value);
    // The format is written after the folder, so a folder value that swallowed the separator would
    // take this key with it and the check for 6 would fail.
    source.owner.Values[kFormat] = Variant(int32_t{6});
    const std::string text = source.builder->GetConnectionString();

    Fixture target;
    target.builder->SetConnectionString(text);
    EXPECT_EQ(target.owner.Get(kDatabase).AsString(), value) << text;
    EXPECT_EQ(target.owner.Get(kFormat).AsInteger(), 6) << text;
    // Writing again must reproduce the text exactly, so repeated saving and loading does not pile
    // up quotes.
    EXPECT_EQ(target.builder->GetConnectionString(), text);
  }
}

// Values built from the pieces that matter to the reader (separators, quotes, comment marks,
// blanks, control characters, operator words, multi-byte text) in random order.
TEST(CRConnectionStringWrite, RandomValuesRoundTrip) {
  const std::string pieces[] = {"a", "Z", "0", " ", "\t", ";", "=", "\"", "\"\"", "/", "*",
                                "/*", "*/", "'", "\\", std::string(1, '\0'), "\x01", "\x7F",
                                "\xC3\xBC", "or", "AND", "//", "\r\n"};
  // The fixed seed and the plain remainder give the same values on every platform, as the standard
  // defines the generator's output but not that of its distributions. A failing round can thus be
  // repeated.
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    std::string value;
    // Zero to eight pieces. Zero gives an empty folder, which equals the default and is not
    // written; the target then gets it from the reset.
    const int count = static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) value += pieces[random() % std::size(pieces)];
    // PrintToString escapes control characters, which would otherwise garble the trace of a
    // failure.
    SCOPED_TRACE(::testing::PrintToString(value));

    Fixture source;
    source.owner.Values[kDatabase] = Variant(value);
    // PoolId belongs to the outer builder and is written ahead of the folder, so here the random
    // value ends the text, whereas in ValuesRoundTripExactly another key follows it.
    source.owner.Values[kPoolId] = Variant(int32_t{7});
    const std::string text = source.builder->GetConnectionString();

    Fixture target;
    target.builder->SetConnectionString(text);
    // The assertion stops at the first failing round instead of repeating one fault through
    // thousands of them.
    ASSERT_EQ(target.owner.Get(kDatabase).AsString(), value) << text;
    ASSERT_EQ(target.owner.Get(kPoolId).AsInteger(), 7) << text;
  }
}

TEST(CRConnectionStringWrite, ValuesThatCannotBeWrittenNameTheKey) {
  // An empty implementation is enough: the test needs an interface value only to show that its
  // kind cannot be written.
  class TInterface : public IVarInterface {};
  // Writing is strict about types where reading accepts several spellings. The text "1" is a valid
  // flag, but an integer 1 held under a boolean key is refused, and 2.0 is no enumeration value
  // although 2 would be. The ordinals 10 and 4 lie just outside the ranges 0 to 9 and 5 to 7.
  struct Case {
    int32_t code;
    Variant value;
    std::string message;
  } cases[] = {
      {kDatabase, Variant(),
       "Internal error. Connection parameter: Database. Value can't be Empty"},
      {kDatabase, Variant::FromInterface(std::make_shared<TInterface>()),
       "Internal error. Connection parameter: Database. Value can't be Unknown"},
      {kPoolId, Variant(1.5), "Internal error. Connection parameter: PoolId. "
                              "Could not convert into ordinal value"},
      {kIgnoreData, Variant(int32_t{1}),
       "Internal error. Connection parameter: IgnoreDataErrors. "
       "Could not convert into boolean value"},
      {kFormat, Variant(2.0), "Internal error. Connection parameter: DBFFormat. "
                              "Could not convert into enumeration"},
      {kFormat, Variant(int32_t{10}), "Internal error. Connection parameter: DBFFormat. "
                                      "Could not convert into enumeration"},
      {kLevel, Variant(int32_t{4}), "Internal error. Connection parameter: Level. "
                                    "Could not convert into enumeration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    f.owner.Values[c.code] = c.value;
    EXPECT_EQ(MessageOf([&] { f.builder->GetConnectionString(); }), c.message);
  }
}

// Keys and builders -----------------------------------------------------------------------------

TEST(CRConnectionStringBuilder, ReRegisteringACodeReplacesTheKeyInPlace) {
  class Derived : public TestInnerBuilder {
   public:
    using TestInnerBuilder::TestInnerBuilder;
    // The base version must run first, so that the code is already registered when AddParam meets
    // it again.
    void InitParams() override {
      TestInnerBuilder::InitParams();
      AddParam(3, "Folder", {"Path"}, kDatabase, cpString, Variant("/default"));
    }
  };
  TestOwner owner;
  auto builder = TConnectionStringBuilder::Create<Derived>(GetPropCallback(owner),
                                                           SetPropCallback(owner));
  // Still the seven keys of TestInnerBuilder: the code identifies a key, so registering it again
  // adds none. The replacement keeps index 0 but takes over the new name, aliases, group and
  // default.
  ASSERT_EQ(builder->ParamCount(), 7);
  EXPECT_EQ(builder->Param(0)->Name, "Folder");
  EXPECT_EQ(builder->Param(0)->UpperAliases, std::vector<std::string>{"PATH"});
  // Nothing of the old key survives, so its former name is unknown to lookups and to connection
  // strings alike.
  EXPECT_EQ(builder->FindParam("database"), nullptr);
  EXPECT_EQ(builder->FindParam("path"), builder->Param(0));

  builder->SetConnectionString("path=/x");
  EXPECT_EQ(owner.Get(kDatabase).AsString(), "/x");
  EXPECT_EQ(MessageOf([&] { builder->SetConnectionString("Database=/y"); }),
            "Connection parameter name is unknown: Database");
}

TEST(CRConnectionStringBuilder, SkippedKeysAreNeitherResetNorAppliedNorWritten) {
  class Skipping : public TestInnerBuilder {
   public:
    using TestInnerBuilder::TestInnerBuilder;
    // The key stays registered, so naming it in a text is no error; its pair is accepted and has
    // no effect.
    bool IsParamSkipped(int32_t code) const override { return code == kDatabase; }
  };
  TestOwner owner;
  owner.Values[kDatabase] = Variant("/kept");
  auto builder = TConnectionStringBuilder::Create<Skipping>(GetPropCallback(owner),
                                                            SetPropCallback(owner));
  builder->SetConnectionString("Database=/new;Priority=2");
  EXPECT_EQ(owner.Get(kDatabase).AsString(), "/kept");
  EXPECT_EQ(owner.Get(kPriority).AsInteger(), 2);
  // "/kept" differs from the default and would normally be written, so its absence comes from the
  // skipping.
  EXPECT_EQ(builder->GetConnectionString(), "Priority=2");
}

TEST(CRConnectionStringBuilder, UnknownParameterTypesAreRefused) {
  TestOwner owner;
  auto builder = TConnectionStringBuilder::Create<TestInnerBuilder>(GetPropCallback(owner),
                                                                    SetPropCallback(owner));
  // The pointer leads to the builder's own key, so the changed type also takes effect in the
  // SetConnectionString call below.
  TConnectionStringParam* param = builder->FindParam("Priority");
  param->DataType = static_cast<TConnectionParamType>(7);
  EXPECT_EQ(MessageOf([&] { builder->StringToParamValue(*param, "1"); }), "Unknown parameter type");
  EXPECT_EQ(MessageOf([&] { builder->ParamValueToString(*param, Variant(int32_t{1})); }),
            "Unknown parameter type");
  // The same failure gets the usual prefix with key and value when it comes through a connection
  // string, while the direct calls above report the bare cause.
  EXPECT_EQ(MessageOf([&] { builder->SetConnectionString("Priority=1"); }),
            "Invalid connection parameter or value: Priority=1. Unknown parameter type");
  // Null is reported ahead of the type, so the message differs although the type is still unknown.
  EXPECT_EQ(MessageOf([&] { builder->ParamValueToString(*param, Variant::Null()); }),
            "Value can't be Null");
}

TEST(CRConnectionStringBuilder, TheBaseClassRegistersNoKeysOfItsOwn) {
  TestOwner owner;
  // The plain base class cannot even be created, whereas TCRConnectionStringBuilder can and simply
  // has no keys. That is why a subclass of the latter may call its InitParams first.
  EXPECT_THROW(TConnectionStringBuilder::Create<TConnectionStringBuilder>(GetPropCallback(owner),
                                                                          SetPropCallback(owner)),
               EAbstractError);
  auto empty = TConnectionStringBuilder::Create<TCRConnectionStringBuilder>(
      GetPropCallback(owner), SetPropCallback(owner));
  EXPECT_EQ(empty->ParamCount(), 0);
  EXPECT_EQ(empty->GetConnectionString(), "");
  EXPECT_EQ(MessageOf([&] { empty->SetConnectionString("Database=x"); }),
            "Connection parameter name is unknown: Database");
}

TEST(CRConnectionStringBuilder, ChainedBuilderCanBeDropped) {
  Fixture f;
  ASSERT_NE(f.builder->ChainedBuilder(), nullptr);
  // Database was a key of the chained builder alone, so once that is dropped the name becomes
  // unknown.
  f.builder->SetChainedBuilderClass(nullptr);
  EXPECT_EQ(f.builder->ChainedBuilder(), nullptr);
  EXPECT_EQ(MessageOf([&] { f.builder->SetConnectionString("Database=x"); }),
            "Connection parameter name is unknown: Database");
}

TEST(CRConnectionStringBuilder, CodesTheOwnerDoesNotKnowAreNotTakenAsApplied) {
  // Reports unknown codes by returning false instead of throwing. The one code it accepts,
  // kPoolId, is not a key of TestInnerBuilder, so every call this builder makes is answered with
  // false.
  class Strict {
   public:
    bool SetProp(int32_t code, const Variant&) { return code == kPoolId; }
    bool GetProp(int32_t, Variant& value) {
      value.Clear();
      return false;
    }
  } owner;
  auto builder = TConnectionStringBuilder::Create<TestInnerBuilder>(GetPropCallback(owner),
                                                                    SetPropCallback(owner));
  // Every value reads as Null, so nothing is written.
  EXPECT_EQ(builder->GetConnectionString(), "");
  // The reset already reaches the unknown code.
  EXPECT_THROW(builder->SetConnectionString("Priority=1"), EAssertionFailed);
}

}  // namespace
}  // namespace travo
