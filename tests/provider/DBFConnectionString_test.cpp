/*
 * Checks that the DBF connection string builder translates between text such as
 * "DBFFormat=Clipper" and the numbered properties of a connection, in both directions. A
 * map-backed owner plays the connection: the builder reaches it only through a get and a set
 * callback, so a test can pass text in and inspect the map, or seed the map and read the text
 * back. Parsing resets keys the text omits to their registered defaults, and writing skips keys
 * that hold those defaults. The owner starts with a DBF format that is not the registered default,
 * and several expectations depend on that difference.
 */
#include "provider/DBFConnectionString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/CRAccess.h"

namespace travo {
namespace {

// Stands in for the DBF connection: it answers every code of the keys, starts with the values a
// new connection has (its constructor chooses dBase VII), and counts what it is given.
class DBFOwner {
 public:
  // The map must hold an entry for each of the twelve registered codes, because SetProp and
  // GetProp refuse a code that is absent here. Add an entry whenever a key is added to the
  // builder.
  DBFOwner() {
    // Only pkDBFFormat starts away from its registered default: dBase VII here, dfAuto in the
    // builder. An untouched owner therefore yields "DBFFormat=dBaseVII" rather than an empty
    // string.
    Values = {{pkDatabase, Variant("")},
              {pkDBFFormat, Variant(int32_t{dfdBaseVII})},
              {pkCodePage, Variant(int32_t{dpDefault})},
              {pkConnectMode, Variant(int32_t{cmShared})},
              {pkIndexOnReading, Variant(int32_t{ikNative})},
              {pkIgnoreDataErrors, Variant(false)},
              {pkIgnoreMetadataErrors, Variant(false)},
              {pkIdentifierCase, Variant(int32_t{icOriginal})},
              {pkAllFieldsAsNullable, Variant(false)},
              {pkIgnoreIndexErrors, Variant(false)},
              {pkIgnoreBrokenTables, Variant(false)},
              {pkUseFileCodepage, Variant(true)}};
  }
  // Returns false for an unknown code and changes nothing.
  bool SetProp(int32_t code, const Variant& value) {
    auto it = Values.find(code);
    if (it == Values.end()) return false;
    // The connection keeps enumerations as their ordinals and flags as Booleans.
    const bool keptAsGiven = value.VType() == varBoolean || VarIsStr(value);
    // Anything that is neither Boolean nor string is reduced to an integer, so tests can compare
    // both type and value without caring which numeric type the builder passed.
    it->second = keptAsGiven ? value : Variant(value.AsInteger());
    // Counts accepted calls, including those that store the value already held, so a count of zero
    // proves that the builder made no successful write at all.
    ++SetCount;
    return true;
  }
  // Clears the output first, so an unknown code gives false and an empty variant rather than
  // whatever the caller had there.
  bool GetProp(int32_t code, Variant& value) const {
    value.Clear();
    auto it = Values.find(code);
    if (it == Values.end()) return false;
    value = it->second;
    return true;
  }
  // These three readers use at(), which throws std::out_of_range for a missing code, so a mistyped
  // code fails the test instead of reading as zero or empty.
  int32_t Int(int32_t code) const { return Values.at(code).AsInteger(); }
  bool Flag(int32_t code) const { return Values.at(code).AsBoolean(); }
  std::string Text(int32_t code) const { return Values.at(code).AsString(); }

  std::map<int32_t, Variant> Values;
  int SetCount = 0;
};

// One connection with its builder; tests create a new one per case so that no setting leaks into
// the next.
struct Fixture {
  // Must stay declared before builder: members are initialised in declaration order, and the
  // builder's callbacks are made from this object.
  DBFOwner owner;
  std::unique_ptr<TDBFConnectionStringBuilder> builder =
      TConnectionStringBuilder::Create<TDBFConnectionStringBuilder>(GetPropCallback(owner),
                                                                    SetPropCallback(owner));
};

// Pins the registration table. The order matters beyond this test, since pairs are written in it,
// and it does not follow the codes: 2013 and 2012 come before 2010.
TEST(DBFConnectionString, RegistersTheTwelveKeysInOrder) {
  struct Key {
    std::string name, alias;
    // Most codes below are plain numbers rather than pk constants, so renumbering a constant fails
    // here.
    int32_t code;
    TConnectionParamType type;
    Variant defaultValue;
    std::string prefix;
  } keys[] = {
      {"Database", "Host", pkDatabase, cpString, Variant(""), ""},
      {"DBFFormat", "DBF Format", 2003, cpEnum, Variant(int32_t{dfAuto}), "df"},
      {"CodePage", "Code Page", 2004, cpEnum, Variant(int32_t{dpDefault}), "dp"},
      {"ConnectMode", "Connect Mode", 2005, cpEnum, Variant(int32_t{cmShared}), "cm"},
      {"IndexOnReading", "Index On Reading", 2006, cpEnum, Variant(int32_t{ikNative}), "ik"},
      {"IgnoreDataErrors", "Ignore Data Errors", 2008, cpBoolean, Variant(false), ""},
      {"IgnoreMetadataErrors", "Ignore Metadata Errors", 2009, cpBoolean, Variant(false), ""},
      {"IgnoreBrokenTables", "Ignore Broken Tables", 2013, cpBoolean, Variant(false), ""},
      {"IgnoreIndexErrors", "Ignore Index Errors", 2012, cpBoolean, Variant(false), ""},
      {"IdentifierCase", "Identifier Case", 2010, cpEnum, Variant(int32_t{icOriginal}), "ic"},
      {"AllFieldsAsNullable", "All Fields As Nullable", 2011, cpBoolean, Variant(false), ""},
      {"UseFileCodepage", "Use File Code Page", 2014, cpBoolean, Variant(true), ""},
  };
  Fixture f;
  // ASSERT rather than EXPECT: with a different count the loop could ask for a parameter that does
  // not exist or leave some unchecked.
  ASSERT_EQ(f.builder->ParamCount(), 12);
  for (int i = 0; i < 12; ++i) {
    const TConnectionStringParam& p = *f.builder->Param(i);
    const Key& k = keys[i];
    SCOPED_TRACE(k.name);
    EXPECT_EQ(p.Name, k.name);
    EXPECT_EQ(p.Aliases, std::vector<std::string>{k.alias});
    EXPECT_EQ(p.Group, 2);
    EXPECT_EQ(p.Code, k.code);
    EXPECT_EQ(p.DataType, k.type);
    // The type is compared as well as the value, so a default of the wrong type is caught even if
    // it compares equal.
    EXPECT_EQ(p.DefaultValue.VType(), k.defaultValue.VType());
    EXPECT_TRUE(VarSameValue(p.DefaultValue, k.defaultValue));
    EXPECT_EQ(p.EnumPrefix, k.prefix);
    // Enumerated keys must carry type information, and the other keys must carry none.
    EXPECT_EQ(p.EnumType != nullptr, k.type == cpEnum);
  }
  // The counts include the default entry at ordinal 0, so adding or dropping a name has to be
  // reflected here.
  EXPECT_EQ(DBFCodePageTypeInfo().Names.size(), 67u);
  EXPECT_EQ(DBFFormatTypeInfo().Names.size(), 10u);
}

// Covers the accepted spellings: key or alias, any letter case, and enumeration values with or
// without their two-letter prefix. Each expected value differs from what a new owner holds, so a
// builder that wrote nothing would fail every case.
TEST(DBFConnectionString, KeysAndAliasesSetTheirCodes) {
  struct Case {
    std::string text;
    int32_t code;
    Variant expected;
  } cases[] = {
      {"Database=C:\\data", pkDatabase, Variant("C:\\data")},
      {"Host=C:\\data", pkDatabase, Variant("C:\\data")},
      {"host=C:\\data", pkDatabase, Variant("C:\\data")},
      {"Database=/srv/or", pkDatabase, Variant("/srv/or")},
      {"Code Page=WindowsANSILatin1", pkCodePage, Variant(int32_t{dpWindowsANSILatin1})},
      {"CodePage=dpWindowsANSILatin1", pkCodePage, Variant(int32_t{dpWindowsANSILatin1})},
      {"codepage=windowsansilatin1", pkCodePage, Variant(int32_t{dpWindowsANSILatin1})},
      {"CodePage=StandartMacintosh", pkCodePage, Variant(int32_t{dpStandartMacintosh})},
      {"CodePage=dpEasternEuropianMacintosh", pkCodePage,
       Variant(int32_t{dpEasternEuropianMacintosh})},
      {"DBFFormat=Auto", pkDBFFormat, Variant(int32_t{dfAuto})},
      {"DBF Format=dfFoxPro2", pkDBFFormat, Variant(int32_t{dfFoxPro2})},
      {"Connect Mode=Exclusive", pkConnectMode, Variant(int32_t{cmExclusive})},
      {"ConnectMode=cmunsafe", pkConnectMode, Variant(int32_t{cmUnsafe})},
      {"Index On Reading=Local", pkIndexOnReading, Variant(int32_t{ikLocal})},
      {"Identifier Case=Upper", pkIdentifierCase, Variant(int32_t{icUpper})},
      {"IdentifierCase=icLower", pkIdentifierCase, Variant(int32_t{icLower})},
      {"Ignore Data Errors=True", pkIgnoreDataErrors, Variant(true)},
      {"IgnoreMetadataErrors=1", pkIgnoreMetadataErrors, Variant(true)},
      {"Ignore Broken Tables=true", pkIgnoreBrokenTables, Variant(true)},
      {"Ignore Index Errors=1", pkIgnoreIndexErrors, Variant(true)},
      {"All Fields As Nullable=TRUE", pkAllFieldsAsNullable, Variant(true)},
      {"Use File Code Page=False", pkUseFileCodepage, Variant(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    f.builder->SetConnectionString(c.text);
    const Variant& got = f.owner.Values.at(c.code);
    // Tells a flag stored as Boolean from one stored as a number: "IgnoreMetadataErrors=1" must
    // arrive as True, not as the integer 1.
    EXPECT_EQ(got.VType(), c.expected.VType());
    EXPECT_TRUE(VarSameValue(got, c.expected)) << got;
  }
}

// A value an enumerated key does not name (a misspelling, a number) is refused, naming the key,
// the value and the values the key takes: it never passes for the default.
TEST(DBFConnectionString, UnknownEnumeratedValuesAreRefused) {
  struct Case {
    std::string text;
    std::string cause;
  } cases[] = {
      {"CodePage=1252", "\"1252\" is not a value of CodePage, which takes Default, "},
      {"DBFFormat=Paradox",
       "\"Paradox\" is not a value of DBFFormat, which takes Auto, dBaseIII, dBaseIV, dBaseV, "
       "dBaseVII, FoxPro2, VisualFoxPro, HiPerSix, Codebase, Clipper."},
      {"ConnectMode=Exclusiv",
       "\"Exclusiv\" is not a value of ConnectMode, which takes Shared, Exclusive, Unsafe."},
      {"IndexOnReading=Locale",
       "\"Locale\" is not a value of IndexOnReading, which takes Native, Local."},
      {"IdentifierCase=upper case",
       "\"upper case\" is not a value of IdentifierCase, which takes Original, Lower, Upper."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    // Each case holds a single pair, so cutting at the first equals sign gives both halves:
    // "ConnectMode=Exclusiv" becomes "ConnectMode" and "Exclusiv".
    const std::string key = c.text.substr(0, c.text.find('='));
    const std::string value = c.text.substr(c.text.find('=') + 1);
    try {
      f.builder->SetConnectionString(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const EConnectionStringError& e) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // CodePage case needs it, as its expected text stops after the first of 67 names.
      EXPECT_EQ(e.Message.rfind("Invalid connection parameter or value: " + key + "=" +
                                    value + ". " + c.cause,
                                0),
                0u)
          << e.Message;
    }
  }
}

TEST(DBFConnectionString, AFolderAloneLeavesEveryOptionAtItsDefault) {
  Fixture f;
  // Options changed by an earlier text go back to their defaults.
  f.builder->SetConnectionString(
      "Database=/a;DBFFormat=Clipper;CodePage=Thai;ConnectMode=Unsafe;IndexOnReading=Local;"
      "IgnoreDataErrors=1;IgnoreMetadataErrors=1;IgnoreBrokenTables=1;IgnoreIndexErrors=1;"
      "IdentifierCase=Lower;AllFieldsAsNullable=1;UseFileCodepage=0");
  // The second text names only the folder, so the eleven other keys, all moved off their defaults
  // above, have to be reset by this call.
  f.builder->SetConnectionString("Database=C:\\data");
  EXPECT_EQ(f.owner.Text(pkDatabase), "C:\\data");
  // The reset goes to the registered default, dfAuto, and not to the dBase VII that a new owner
  // starts with.
  EXPECT_EQ(f.owner.Int(pkDBFFormat), dfAuto);
  EXPECT_EQ(f.owner.Int(pkCodePage), dpDefault);
  EXPECT_EQ(f.owner.Int(pkConnectMode), cmShared);
  EXPECT_EQ(f.owner.Int(pkIndexOnReading), ikNative);
  EXPECT_EQ(f.owner.Int(pkIdentifierCase), icOriginal);
  for (int32_t code : {pkIgnoreDataErrors, pkIgnoreMetadataErrors, pkIgnoreBrokenTables,
                       pkIgnoreIndexErrors, pkAllFieldsAsNullable})
    EXPECT_FALSE(f.owner.Flag(code)) << code;
  EXPECT_TRUE(f.owner.Flag(pkUseFileCodepage));
  // With the options back at their defaults, only the folder is left to write.
  EXPECT_EQ(f.builder->GetConnectionString(), "Database=C:\\data");
}

TEST(DBFConnectionString, AFreshConnectionWritesItsFormatAndKeepsItOnTheSameText) {
  Fixture f;
  const std::string text = f.builder->GetConnectionString();
  EXPECT_EQ(text, "DBFFormat=dBaseVII");
  f.builder->SetConnectionString(text);
  // Applying text that describes the current state must not touch the connection. Resetting to
  // dfAuto first and then setting dBase VII would end in the same state but leave a count above
  // zero.
  EXPECT_EQ(f.owner.SetCount, 0);
  EXPECT_EQ(f.owner.Int(pkDBFFormat), dfdBaseVII);
}

// Parsing has already moved the format from dBase VII to dfAuto, which is why
// "UseFileCodepage=True" gives an empty string. The output uses key names instead of aliases,
// drops prefixes, keeps the quotes around a value containing a semicolon, and follows registration
// order: IgnoreIndexErrors precedes IdentifierCase although the input has them reversed.
TEST(DBFConnectionString, WritesOnlyValuesThatDifferFromTheDefaults) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"UseFileCodepage=False", "UseFileCodepage=False"},
      {"UseFileCodepage=True", ""},
      {"IgnoreDataErrors=0;DBFFormat=Auto", ""},
      {"Host=/srv/data;CodePage=StandartMacintosh;IndexOnReading=ikLocal",
       "Database=/srv/data;CodePage=StandartMacintosh;IndexOnReading=Local"},
      {"Database=\"/srv/a;b\";Identifier Case=Upper;Ignore Index Errors=1",
       "Database=\"/srv/a;b\";IgnoreIndexErrors=True;IdentifierCase=Upper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    f.builder->SetConnectionString(c.text);
    EXPECT_EQ(f.builder->GetConnectionString(), c.written);
  }
}

TEST(DBFConnectionString, EveryEnumerationValueRoundTrips) {
  struct Enum {
    int32_t code;
    const TEnumTypeInfo& info;
  } enums[] = {{pkDBFFormat, DBFFormatTypeInfo()},
               {pkCodePage, DBFCodePageTypeInfo()},
               {pkConnectMode, DBFConnectModeTypeInfo()},
               {pkIndexOnReading, DBFIndexKindTypeInfo()},
               {pkIdentifierCase, DBFIdentifierCaseTypeInfo()}};
  for (const Enum& e : enums) {
    // Starts at 1 because ordinal 0 is the default of all five enumerations and would not be
    // written, leaving no text to parse.
    for (int32_t value = 1; value < static_cast<int32_t>(e.info.Names.size()); ++value) {
      SCOPED_TRACE(std::string(e.info.Names[static_cast<size_t>(value)]));
      Fixture source;
      // Silences the format key so that the text holds one pair only; otherwise
      // "DBFFormat=dBaseVII" would come first and the value cut out below would be wrong. When the
      // format itself is under test, the next line overwrites this.
      source.owner.Values[pkDBFFormat] = Variant(int32_t{dfAuto});
      source.owner.Values[e.code] = Variant(value);
      const std::string text = source.builder->GetConnectionString();
      // Written without the prefix: "dfdBaseVII" as "dBaseVII".
      const std::string name(e.info.Names[static_cast<size_t>(value)].substr(2));
      EXPECT_EQ(text.substr(text.find('=') + 1), name);

      Fixture target;
      target.builder->SetConnectionString(text);
      // A separate owner receives the text, so the value can only have travelled through the
      // string.
      EXPECT_EQ(target.owner.Int(e.code), value);
    }
  }
}

// A key counts as repeated whatever its letter case, and the message quotes the spelling found in
// the text: "Database=a;database=b" reports "database".
TEST(DBFConnectionString, DuplicateAndUnknownKeysAreRefused) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"IndexOnReading=Local;IndexOnReading=Native",
       "Connection parameter can't be added twice: IndexOnReading"},
      {"Database=a;database=b", "Connection parameter can't be added twice: database"},
      {"Database=a;CodePages=x", "Connection parameter name is unknown: CodePages"},
      {"IgnoreDataErrors=yes",
       "Invalid connection parameter or value: IgnoreDataErrors=yes. "
       "\"yes\" is not a value of IgnoreDataErrors, which takes True, False, 1, 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    try {
      f.builder->SetConnectionString(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const EConnectionStringError& e) {
      EXPECT_EQ(e.Message, c.message);
    }
    // The previous settings are back: a fresh connection's.
    EXPECT_EQ(f.builder->GetConnectionString(), "DBFFormat=dBaseVII");
    EXPECT_EQ(f.owner.Text(pkDatabase), "");
  }
}

}  // namespace
}  // namespace travo
